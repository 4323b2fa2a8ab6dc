#pragma once
// Contingency mode: a station whose central server is out of reach runs its programs with the
// switch "-contingencia", and they then talk to the server on the station itself and use the
// contingency copies of the interface files.

#include <optional>
#include <string>
#include <vector>

namespace till {

// The command-line switch, compared exactly (case and all).
inline constexpr char kContingencySwitch[] = "-contingencia";

// The interface files the programs read, in the program folder; the contingency masters in
// its folder "Contingencia", the normal masters in its folder "QZ".
inline constexpr char kLibraryFile[] = "varanthus.vek";
inline constexpr char kSystemFile[] = "veksystem.vek";
inline constexpr char kContingencyFolder[] = "Contingencia";
inline constexpr char kContingencyLibraryFile[] = "varanthus_contingencia.vek";
inline constexpr char kContingencySystemFile[] = "veksystem_contingencia.vek";
inline constexpr char kNormalFolder[] = "QZ";

// True when some argument of the process's command line (plat::CommandLineArgs), argument 0
// included, is exactly kContingencySwitch.  The command line is looked at on the first call;
// every later call returns the same answer.  Any thread.
bool IsContingency();

// The scan of IsContingency over the given arguments.
bool HasContingencySwitch(const std::vector<std::string>& args);

// Puts the working copies of the interface files in the program folder (the executable's):
// deletes them, then copies the contingency masters in contingency mode, the normal ones
// otherwise.  A delete or copy that fails is passed over: a missing master leaves its working
// copy absent.  Never throws for the files.
void SelectInterfaceFiles();
// The same for the given folder and mode.
void SelectInterfaceFilesIn(const std::string& program_folder, bool contingency);

// Test seam: from now on IsContingency answers *contingency; nothing gives back the
// command line's answer (computed once, as without the seam).
void SetContingencyForTest(std::optional<bool> contingency);

}  // namespace till
