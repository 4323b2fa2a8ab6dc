/*
 * Decides whether the process runs in contingency mode and puts the matching interface files in
 * the program folder. The mode comes from the command line unless a test has set an override, and
 * SelectInterfaceFiles passes it on with the executable's folder.
 */
#include "common/config/vekContingenciaUtils.h"

#include <algorithm>
#include <atomic>

#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/fileops.h"

namespace till {

namespace {

// -1: take the command line's answer; 0 or 1: set by a test.
std::atomic<int> test_override{-1};

}  // namespace

bool HasContingencySwitch(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kContingencySwitch) != args.end();
}

bool IsContingency() {
  const int forced = test_override.load();
  if (forced >= 0) return forced != 0;
  // A local static is initialized once even when several threads arrive together. While an
  // override is set, this line is not reached.
  static const bool contingency = HasContingencySwitch(plat::CommandLineArgs());
  return contingency;
}

void SetContingencyForTest(std::optional<bool> contingency) {
  test_override = contingency ? (*contingency ? 1 : 0) : -1;
}

void SelectInterfaceFilesIn(const std::string& program_folder, bool contingency) {
  const std::string library = plat::JoinPath(program_folder, kLibraryFile);
  const std::string system = plat::JoinPath(program_folder, kSystemFile);
  // Deleting first means that a missing master leaves no file, rather than one from the other
  // mode.
  plat::RemoveFile(library);
  plat::RemoveFile(system);
  if (contingency) {
    const std::string masters = plat::JoinPath(program_folder, kContingencyFolder);
    plat::CopyFileTo(plat::JoinPath(masters, kContingencyLibraryFile), library, true);
    plat::CopyFileTo(plat::JoinPath(masters, kContingencySystemFile), system, true);
  } else {
    const std::string masters = plat::JoinPath(program_folder, kNormalFolder);
    plat::CopyFileTo(plat::JoinPath(masters, kLibraryFile), library, true);
    plat::CopyFileTo(plat::JoinPath(masters, kSystemFile), system, true);
  }
}

void SelectInterfaceFiles() {
  SelectInterfaceFilesIn(plat::ExtractFilePath(plat::ExecutablePath()), IsContingency());
}

}  // namespace till
