#pragma once
// The station's client settings: where the application server is, how long a request may
// take, whether replies come compressed, how much of an error the user sees, the server
// version, the branch and state.  They are read once at start-up from the current user's
// registry key SOFTWARE\KORVALD\NYRA\CLIENT and then from the settings file vekclient.ini
// beside the executable (section CLIENT, and LASTIPS for the addresses used before); a value
// in the file wins over the registry.  TvekClientCfg holds them for the whole process.
//
// Start-up: a program calls TvekClientCfg::LoadSettings first thing in main, before any other
// code of the framework can ask for a setting.  It loads once; later calls do nothing.
//
// Threads: after the load the values may be read from any thread.  SaveServerAddress is the
// only change; it is meant for the main thread (the loader program), but reads stay safe
// while it runs (one lock guards the values).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace till {

// Where the settings are.
inline constexpr char kSettingsRegistryKey[] = "SOFTWARE\\KORVALD\\NYRA";
inline constexpr char kSettingsFileName[] = "vekclient.ini";
inline constexpr char kClientSection[] = "CLIENT";
inline constexpr char kLastIpsSection[] = "LASTIPS";

// The keys of section CLIENT (ini keys ignore case: the settings editor's "ForceAddress" is
// the same entry).
inline constexpr char kDebugKey[] = "DEBUG";
inline constexpr char kForceAddressKey[] = "FORCEADDRESS";
inline constexpr char kRequestCompressionKey[] = "REQUESTCOMPRESSION";
inline constexpr char kTimeoutKey[] = "TIMEOUT";
inline constexpr char kUserTimeoutKey[] = "USERTIMEOUT";
inline constexpr char kHomologacaoKey[] = "HOMOLOGACAO";
inline constexpr char kCanPasteKey[] = "CANPASTE";
inline constexpr char kPerfilKey[] = "PERFIL";
inline constexpr char kFilialKey[] = "FILIAL";
inline constexpr char kUfKey[] = "UF";
inline constexpr char kVersionKey[] = "VERSION";

inline constexpr std::int32_t kDefaultTimeout = 600000;       // ms
inline constexpr std::int32_t kDefaultUserTimeout = 1800000;  // ms; also what 0 turns into
inline constexpr char kDefaultVersion[] = "2k6";

// The server address of contingency mode (the server on the station itself).
inline constexpr char kContingencyServerAddress[] = "127.0.0.1:6188";

// The kind of application server, from the VERSION text.
enum class TServerVersion : std::uint8_t {
  sv2K6 = 0,      // "2K6", "2006.93"
  sv2K6_98 = 1,   // "2K6.98", "2006.98"
  sv2K9 = 2,      // "2K9", "2009"
  svOther = 3,    // any other text, the empty one included
  svPlusERP = 4,  // "+ERP"
  svBasic = 5,    // "BASIC"
};

// The server version a VERSION text selects (compared without regard to case).
TServerVersion ServerVersionFromText(const std::string& text);

// The entries of a server list such as FORCEADDRESS ("host1:port;host2:port"), in order: the
// text split at ';', blanks, tabs and line breaks around each entry removed, empty entries
// skipped.  The module loader tries them in order; the locator asks them one by one.
std::vector<std::string> SplitServerList(std::string_view text);

// The process-wide client settings; never instantiated.
class TvekClientCfg {
 public:
  TvekClientCfg() = delete;

  // Loads the settings from kSettingsRegistryKey and the settings file in the executable's
  // folder, the first time it is called; later calls do nothing.  Missing keys, values and
  // file give the defaults; a registry that cannot be opened counts as empty.  Never throws
  // for the stores.
  static void LoadSettings();

  // The load itself, from the registry key registry_key (its subkey CLIENT) and the settings
  // file in program_folder, starting from the initial values; SaveServerAddress then writes
  // that file.  Each call loads again.  For tests and tools.
  static void LoadSettingsFrom(const std::string& registry_key, const std::string& program_folder);

  // kContingencyServerAddress in contingency mode (IsContingency), otherwise FORCEADDRESS as
  // loaded or saved (empty: no address forced).
  static std::string GetServerAddress();
  static bool GetDebug();
  static bool GetRequestCompression();
  static std::int32_t GetTimeout();      // ms
  static std::int32_t GetUserTimeout();  // ms
  static bool GetHomologacao();
  static bool GetCanPaste();
  static std::int32_t GetPerfil();
  static std::int32_t GetFilial();
  static std::string GetUF();
  static TServerVersion GetServerVersion();
  // The addresses of section LASTIPS, in file order.
  static std::vector<std::string> GetAddressList();

  // Sets the server version from a VERSION text (ServerVersionFromText).
  static void SetServerVersion(const std::string& text);

  // Makes address the current FORCEADDRESS and writes it to section CLIENT of the settings
  // file (created when missing).  The in-memory address list is cleared; the file's LASTIPS
  // stays as it is.  Throws EOSError when the file cannot be written and
  // plat::EIniFileError for an address that cannot be stored (a line break); the address in
  // memory is replaced all the same.
  static void SaveServerAddress(const std::string& address);
  // The same, and writes list[i] as key "L" + i of section LASTIPS (keys beyond the list's
  // length stay in the file), then makes the in-memory list a copy of list.
  static void SaveServerAddress(const std::string& address, const std::vector<std::string>& list);
};

}  // namespace till
