#pragma once
// The update descriptor: the ini file "X.upd" that the server publishes beside every file X it
// serves to the module loader, naming X's current version, its post actions, the patches from
// older versions and the files X depends on.
//
// | section             | key                       | value                                   |
// |---------------------|---------------------------|-----------------------------------------|
// | Attributes          | CheckSum                  | StreamChecksum of the current version,  |
// |                     |                           | decimal; read as a 64-bit number of     |
// |                     |                           | which the low 32 bits count; missing or |
// |                     |                           | not a number: 0 (unknown)               |
// | Attributes          | IsFont, IsCOMObj, IsUnZip,| 1: the post action after an update      |
// |                     | IsInstal, ExecWhenUpd     | (read as an ini integer, non-zero: on)  |
// | Diff_Files          | old checksum, unsigned    | server name of a patch old -> current   |
// |                     | decimal                   |                                         |
// | hard_dependencies   | "name" or "name;local"    | (no value) a file to update first;      |
// |                     |                           | local is a path below the loader folder |
//
// Encode writes exactly this, with CR LF lines and in this order:
//
//   [Attributes]
//   CheckSum=<unsigned decimal>
//   <flag>=1                      for each flag that is set, in kUpdFlagKeys order
//   [Diff_Files]                  only with patches
//   <old checksum>=<patch name>   in the order given
//   [hard_dependencies]           only with dependencies
//   <entry>=                      in the order given
//
// Decode reads any ini text by the rules of plat::TIniFile (names without regard to case, the
// first of a repeated key counts), in time linear in its size; nothing a descriptor holds makes
// it fail.  A descriptor file is read whole only up to kMaxDescriptorSize (ReadDescriptorFile).  Only the loader
// acts on a descriptor; tillkit publish writes them, tillserver generates plain ones.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/inifile.h"

namespace till {

inline constexpr char kDescriptorExt[] = ".upd";

// The largest descriptor file read; a real one holds a few hundred bytes per dependency.
inline constexpr std::size_t kMaxDescriptorSize = 1024 * 1024;
// Followed by the file's path.
inline constexpr char kErrDescriptorTooLarge[] =
    "Descritor de atualiza\xE7\xE3o maior que 1 MiB, recusado: ";

// A descriptor file that cannot be taken (kErrDescriptorTooLarge).  Carries only its message.
class EUpdDescriptorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kSectionAttributes[] = "Attributes";
inline constexpr char kSectionDiffFiles[] = "Diff_Files";
inline constexpr char kSectionDependencies[] = "hard_dependencies";
inline constexpr char kKeyCheckSum[] = "CheckSum";
inline constexpr char kKeyIsFont[] = "IsFont";
inline constexpr char kKeyIsCOMObj[] = "IsCOMObj";
inline constexpr char kKeyIsUnZip[] = "IsUnZip";
inline constexpr char kKeyIsInstal[] = "IsInstal";
inline constexpr char kKeyExecWhenUpd[] = "ExecWhenUpd";

// The post actions of section Attributes.
struct TUpdFlags {
  bool is_font = false;        // register the file's fonts
  bool is_com_obj = false;     // register the file as a COM server
  bool is_unzip = false;       // unpack the file as a ZIP archive into its folder
  bool is_instal = false;      // run the file as a silent installer
  bool exec_when_upd = false;  // run the file by every later load
};

// Each flag's key, in the order Encode writes them.
struct TUpdFlagKey {
  const char* key;
  bool TUpdFlags::*field;
};
inline constexpr TUpdFlagKey kUpdFlagKeys[] = {
    {kKeyIsFont, &TUpdFlags::is_font},
    {kKeyIsCOMObj, &TUpdFlags::is_com_obj},
    {kKeyIsUnZip, &TUpdFlags::is_unzip},
    {kKeyIsInstal, &TUpdFlags::is_instal},
    {kKeyExecWhenUpd, &TUpdFlags::exec_when_upd},
};

struct TUpdPatch {
  std::uint32_t old_checksum = 0;
  std::string name;
  bool operator==(const TUpdPatch&) const = default;
};

struct TUpdDescriptor {
  std::uint32_t checksum = 0;
  TUpdFlags flags;
  std::vector<TUpdPatch> patches;
  // hard_dependencies entries as they stand ("name" or "name;local").
  std::vector<std::string> dependencies;

  // A descriptor with the checksum only (what tillserver generates for a file).
  static TUpdDescriptor Plain(std::uint32_t checksum);

  // The descriptor file's bytes, as described at the top.
  std::string Encode() const;
  static TUpdDescriptor Decode(const plat::TIniFile& ini);
  static TUpdDescriptor Decode(std::string_view text);

  // The name of the patch from the version with old_checksum; empty when there is none.
  std::string PatchFor(std::uint32_t old_checksum) const;
};

// One entry of hard_dependencies: "name" or "name;local".
struct TDependencyEntry {
  // The file as the loader asks for it (a name that starts with two backslashes lives outside
  // the served "apps" folder).
  std::string name;
  // The text after the first ';': where the file goes, below the loader's folder.
  std::optional<std::string> local;

  static TDependencyEntry Parse(std::string_view entry);
};

// The bytes of the descriptor file at path; nothing when it is missing or cannot be opened.
// Throws EUpdDescriptorError kErrDescriptorTooLarge (with the path) for a file larger than
// kMaxDescriptorSize, before more than that is held in memory.
std::optional<std::string> ReadDescriptorFile(const std::string& path);

// The descriptor's name of a file: file_name + ".upd".
std::string DescriptorName(std::string_view file_name);
// True for a name whose extension is ".upd", compared without regard to case.
bool IsDescriptorName(std::string_view file_name);
// The file a descriptor's name stands for: the name without ".upd".
// REQUIRES: IsDescriptorName(descriptor_name).
std::string_view DescribedName(std::string_view descriptor_name);
// Attributes/CheckSum as the low 32 bits of a 64-bit number, 0 when missing or not a number.
std::uint32_t DescriptorChecksum(const plat::TIniFile& descriptor);

}  // namespace till
