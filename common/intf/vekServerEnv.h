#pragma once
// Whether the program runs in a server environment: inside a server process that carries the
// broker bridge, or in the design-time host.  There the interface library never fetches files
// from the server and finds extension files by scanning the library's folder.
//
// The decision is taken once per process, at the first call of InServerEnvironment:
// - the bridge library (vekbrokerbridge.dll on Windows, libvekbrokerbridge.so on POSIX) is
//   loaded from the program's own folder by its full path, never through a search path (a
//   copy in the current directory or on PATH / LD_LIBRARY_PATH does not count).  Its exports
//   kBridgeGetContext and kBridgeGetInServerEnv are looked up (BrokerBridge) but not called
//   here; the library stays loaded for the life of the process.  Loaded = server environment,
//   whatever it exports.
// - otherwise the program's base file name (without folder and extension), lower-cased,
//   containing kDesignHostMarker ("vekdesigner": vekdesigner.exe, VekDesigner64.exe) marks the
//   design-time host.

#include <string>

namespace till {

// The word in a program's file name that marks the design-time host.
inline constexpr char kDesignHostMarker[] = "vekdesigner";
// The bridge library's bare name (the platform adds "lib"/".so" or ".dll").
inline constexpr char kBrokerBridgeName[] = "vekbrokerbridge";
inline constexpr char kBridgeGetContext[] = "GetContext";
inline constexpr char kBridgeGetInServerEnv[] = "GetInServerEnv";

// The bridge's exports found while deciding; nullptr for a missing export or bridge.  They are
// for the remote calls that run through the bridge; nothing here calls them.
struct TBrokerBridge {
  void* get_context = nullptr;
  void* get_in_server_env = nullptr;
};

// True in a server environment.  Decided at the first call (thread-safe); later calls return
// the same answer.  Never throws.
bool InServerEnvironment();

// The bridge's exports; decides first when InServerEnvironment has not run yet.  Never throws.
TBrokerBridge BrokerBridge();

// True when the base file name of program_path, lower-cased, contains kDesignHostMarker.
// Folder names do not count.
bool IsDesignHostProgram(const std::string& program_path);

}  // namespace till
