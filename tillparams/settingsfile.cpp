/*
 * Merges the new values into the ini text in memory, then puts the whole text in place of the old
 * file.
 */
#include "tillparams/settingsfile.h"

#include "common/config/vekClientCfg.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/inifile.h"

namespace till::tillparams {

void SaveClientSettings(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& writes) {
  const std::string old = plat::FileExists(path) ? plat::ReadWholeFile(path) : std::string();
  plat::TIniFile ini = plat::TIniFile::FromText(old);
  // A value WriteString refuses throws here, before the replacement exists, so the file is still
  // as it was.
  for (const auto& [key, value] : writes) ini.WriteString(kClientSection, key, value);
  const std::string text = ini.Text();
  plat::TFileReplacement replacement(path);
  replacement.Output().Write(text.data(), static_cast<std::int32_t>(text.size()));
  replacement.Commit();
}

}  // namespace till::tillparams
