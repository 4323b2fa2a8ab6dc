/*
 * Turns update descriptors into ini text and back, splits dependency entries and works out
 * descriptor names. Encode and Decode share the section names, the key names and the kUpdFlagKeys
 * table, so a flag entered in that table is both written and read with no further code here.
 * ReadDescriptorFile only fetches bytes, bounded in size, and leaves parsing to Decode. A
 * malformed value falls back to a default or drops its entry, whereas an oversized file throws.
 */
#include "common/loader/upddescriptor.h"

#include <charconv>
#include <cstring>

#include "platform/file.h"

namespace till {

namespace {

constexpr std::string_view kCrLf = "\r\n";

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// The checksum a Diff_Files key stands for: the key must be the checksum's own decimal text,
// as the loader looks the key up by that text.
std::optional<std::uint32_t> PatchKey(std::string_view key) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" leaves end short of the
  // key's end; "4294967296" does not fit 32 bits and sets error.
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  // Refuses leading zeros: "007" parses to 7, whose text "7" differs from the key.
  if (std::to_string(value) != key) return std::nullopt;
  return value;
}

}  // namespace

TUpdDescriptor TUpdDescriptor::Plain(std::uint32_t checksum) {
  TUpdDescriptor d;
  d.checksum = checksum;
  return d;
}

std::string TUpdDescriptor::Encode() const {
  std::string out;
  out.append("[").append(kSectionAttributes).append("]").append(kCrLf);
  out.append(kKeyCheckSum).append("=").append(std::to_string(checksum)).append(kCrLf);
  for (const TUpdFlagKey& flag : kUpdFlagKeys) {
    // A flag that is off writes no line; Decode's default of false restores it.
    if (flags.*flag.field) out.append(flag.key).append("=1").append(kCrLf);
  }
  if (!patches.empty()) {
    out.append("[").append(kSectionDiffFiles).append("]").append(kCrLf);
    for (const TUpdPatch& patch : patches) {
      out.append(std::to_string(patch.old_checksum)).append("=").append(patch.name).append(kCrLf);
    }
  }
  if (!dependencies.empty()) {
    out.append("[").append(kSectionDependencies).append("]").append(kCrLf);
    // The entry is written as a key with an empty value, because Decode takes the dependencies
    // from the section's key names.
    for (const std::string& entry : dependencies) out.append(entry).append("=").append(kCrLf);
  }
  return out;
}

TUpdDescriptor TUpdDescriptor::Decode(const plat::TIniFile& ini) {
  TUpdDescriptor d;
  d.checksum = DescriptorChecksum(ini);
  for (const TUpdFlagKey& flag : kUpdFlagKeys) {
    d.flags.*flag.field = ini.ReadBool(kSectionAttributes, flag.key, false);
  }
  // "key=value" lines, one pass over the section (a key holds no '=').
  for (const std::string& line : ini.ReadSectionValues(kSectionDiffFiles)) {
    const std::size_t eq = line.find('=');
    const std::optional<std::uint32_t> old_checksum = PatchKey(std::string_view(line).substr(0, eq));
    if (!old_checksum) continue;
    // A key without '=' reads as no patch.
    std::string name = line.substr(eq + 1);
    // An empty name is dropped because PatchFor returns an empty string to say that there is no
    // patch.
    if (!name.empty()) d.patches.push_back({*old_checksum, std::move(name)});
  }
  d.dependencies = ini.ReadSection(kSectionDependencies);
  return d;
}

TUpdDescriptor TUpdDescriptor::Decode(std::string_view text) {
  return Decode(plat::TIniFile::FromText(text));
}

std::optional<std::string> ReadDescriptorFile(const std::string& path) {
  plat::FileOpenOptions options;
  options.access = plat::FileAccess::kRead;
  options.disposition = plat::FileDisposition::kOpenExisting;
  // Lets other processes read, replace or delete the descriptor while it is open here.
  options.share = plat::kShareRead | plat::kShareWrite | plat::kShareDelete;
  std::optional<plat::File> file;
  try {
    file.emplace(plat::File::Open(path, options));
  } catch (const plat::EOSError&) {
    // Missing or unreadable: no descriptor.
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::int32_t n = file->Read(buffer, sizeof buffer);
    if (n <= 0) break;
    // One byte past the limit is enough to know.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxDescriptorSize) {
      throw EUpdDescriptorError(kErrDescriptorTooLarge + path);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string TUpdDescriptor::PatchFor(std::uint32_t old_checksum) const {
  for (const TUpdPatch& patch : patches) {
    if (patch.old_checksum == old_checksum) return patch.name;
  }
  return std::string();
}

TDependencyEntry TDependencyEntry::Parse(std::string_view entry) {
  TDependencyEntry e;
  const std::size_t semicolon = entry.find(';');
  // Without a ';' the position is npos and substr takes the whole entry. Only the first ';'
  // splits, and "a.dll;" gives a local that is present but empty.
  e.name = std::string(entry.substr(0, semicolon));
  if (semicolon != std::string_view::npos) e.local = std::string(entry.substr(semicolon + 1));
  return e;
}

std::string DescriptorName(std::string_view file_name) {
  return std::string(file_name) + kDescriptorExt;
}

bool IsDescriptorName(std::string_view file_name) {
  const std::size_t ext = std::strlen(kDescriptorExt);
  // Keeps the subtraction below from wrapping around for names shorter than the extension.
  if (file_name.size() < ext) return false;
  return EqualsNoCase(file_name.substr(file_name.size() - ext), kDescriptorExt);
}

std::string_view DescribedName(std::string_view descriptor_name) {
  // Cuts by length, so the extension's case does not matter. The result points into the caller's
  // characters and must not outlive them.
  return descriptor_name.substr(0, descriptor_name.size() - std::strlen(kDescriptorExt));
}

std::uint32_t DescriptorChecksum(const plat::TIniFile& descriptor) {
  // The cast keeps the low 32 bits: -1 becomes 4294967295, and 4294967306 becomes 10.
  return static_cast<std::uint32_t>(descriptor.ReadInt64(kSectionAttributes, kKeyCheckSum, 0));
}

}  // namespace till
