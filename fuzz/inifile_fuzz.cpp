// Arbitrary bytes as an ini file.  Every read operation runs over the parsed content with
// section and key names taken from the content itself and from a few fixed ones, then a write
// changes a key and the written text must read back the written value.  Nothing may crash,
// hang or fail an invariant.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/inifile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::TIniFile ini = plat::TIniFile::FromText(text);

  for (const std::string& section : ini.ReadSections()) {
    const auto keys = ini.ReadSection(section);
    const auto values = ini.ReadSectionValues(section);
    Check(keys.size() == values.size());
    Check(ini.SectionExists(section) == !keys.empty());
    for (const std::string& key : keys) {
      Check(ini.ValueExists(section, key));
      ini.ReadString(section, key, "");
      ini.ReadInteger(section, key, 0);
      ini.ReadInt64(section, key, 0);
      ini.ReadBool(section, key, false);
    }
  }
  for (const char* section : {"CLIENT", "LASTIPS", "", "Attributes"}) {
    ini.ReadSectionValues(section);
    ini.ReadInteger(section, "TIMEOUT", 600000);
  }

  // A write keeps the text parseable and reads back.
  ini.WriteString("CLIENT", "FORCEADDRESS", "10.0.0.5:6188");
  const plat::TIniFile again = plat::TIniFile::FromText(ini.Text());
  Check(again.ReadString("client", "forceaddress", "") == "10.0.0.5:6188");
  Check(again.Text() == ini.Text());
  return 0;
}
