/*
 * Keeps one set of client settings for the whole process, guarded by a mutex, and writes the
 * server address back to the settings file. A load fills a private copy in layers, first the
 * initial values, then the registry, then the settings file, and puts it in place in a single
 * step, so readers see either the old set or the new one. The getters copy one value out under the
 * lock. Saving an address changes the memory first and then writes the file with the lock
 * released. While contingency is on, the address getter answers with a fixed address instead of
 * the stored one.
 */
#include "common/config/vekClientCfg.h"

#include <mutex>
#include <optional>

#include "common/config/vekContingenciaUtils.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/inifile.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace till {

namespace {

// Every setting with its initial value.
struct TSettings {
  bool debug = false;
  std::string force_address;
  bool request_compression = false;
  std::int32_t timeout = kDefaultTimeout;
  std::int32_t user_timeout = kDefaultUserTimeout;
  bool homologacao = false;
  bool can_paste = false;
  std::int32_t perfil = 0;
  std::int32_t filial = 0;
  std::string uf;
  TServerVersion version = TServerVersion::sv2K6;
  // Comes only from the settings file or from a save; the registry has no part in it.
  std::vector<std::string> address_list;
  // The folder whose settings file was read; empty until a load, then the executable's.
  std::string folder;
};

std::mutex settings_lock;
TSettings settings;  // guarded by settings_lock

// Changes ASCII letters only and ignores the locale, so accented bytes stay as they are.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The registry's values of subkey CLIENT of registry_key over the initial ones.  A key that
// is missing or cannot be opened leaves them as they are.
void ReadRegistry(const std::string& registry_key, TSettings& s) {
  std::optional<plat::TRegistryKey> client;
  try {
    plat::TRegistryKey::OpenCurrentUser(registry_key);  // opened (created) with full access
    client = plat::TRegistryKey::OpenCurrentUserExisting(registry_key + "\\" + kClientSection);
  } catch (const plat::EOSError&) {
    // No field has been assigned yet, so s still holds its initial values.
    return;
  }
  if (!client) return;
  // A value that is absent and one that does not parse as an integer are treated alike: both give
  // the default.
  auto integer = [&](const char* name, std::int32_t default_value) {
    const std::optional<std::string> text = client->ReadString(name);
    if (!text) return default_value;
    return plat::ParseIniInteger(*text).value_or(default_value);
  };
  // Any integer other than 0 means true.
  s.debug = integer(kDebugKey, 0) != 0;
  s.force_address = client->ReadString(kForceAddressKey).value_or("");
  s.request_compression = integer(kRequestCompressionKey, 0) != 0;
  s.timeout = integer(kTimeoutKey, kDefaultTimeout);
  s.user_timeout = integer(kUserTimeoutKey, kDefaultUserTimeout);
}

// The settings file over what the registry gave.
void ReadSettingsFile(const std::string& path, TSettings& s) {
  const plat::TIniFile ini(path);
  for (const std::string& line : ini.ReadSectionValues(kLastIpsSection)) {
    // Keeps what follows the first '=', so "L0=host" gives "host". Without a '=', find returns
    // npos, adding 1 wraps to 0 and the whole line is kept.
    s.address_list.push_back(line.substr(line.find('=') + 1));
  }
  // The current value is passed as the default, so a key missing from the file leaves the
  // registry's value standing.
  s.debug = ini.ReadBool(kClientSection, kDebugKey, s.debug);
  s.force_address = ini.ReadString(kClientSection, kForceAddressKey, s.force_address);
  // The registry step does not read this setting, so its default is a constant.
  s.homologacao = ini.ReadBool(kClientSection, kHomologacaoKey, false);
  s.can_paste = ini.ReadBool(kClientSection, kCanPasteKey, false);
  s.request_compression =
      ini.ReadBool(kClientSection, kRequestCompressionKey, s.request_compression);
  s.timeout = ini.ReadInteger(kClientSection, kTimeoutKey, s.timeout);
  s.user_timeout = ini.ReadInteger(kClientSection, kUserTimeoutKey, s.user_timeout);
  s.perfil = ini.ReadInteger(kClientSection, kPerfilKey, 0);
  s.filial = ini.ReadInteger(kClientSection, kFilialKey, s.filial);
  s.uf = ini.ReadString(kClientSection, kUfKey, s.uf);
  // A missing key goes through the same parser, as the default text; text the parser does not know
  // gives svOther.
  s.version = ServerVersionFromText(ini.ReadString(kClientSection, kVersionKey, kDefaultVersion));
}

std::string ProgramFolder() { return plat::ExtractFilePath(plat::ExecutablePath()); }

// The settings file SaveServerAddress writes.
std::string SettingsFilePath() {
  std::string folder;
  {
    // Takes the lock itself, so callers must have released it: a std::mutex cannot be locked twice
    // by the same thread.
    std::lock_guard<std::mutex> lock(settings_lock);
    folder = settings.folder;
  }
  return plat::JoinPath(folder.empty() ? ProgramFolder() : folder, kSettingsFileName);
}

}  // namespace

// Splits at ';', trims blanks and line ends around each entry and drops entries that are then
// empty: " a ; ;b;" gives "a" and "b". Empty text gives an empty list.
std::vector<std::string> SplitServerList(std::string_view text) {
  constexpr std::string_view kAround = " \t\r\n";
  std::vector<std::string> entries;
  std::size_t start = 0;
  // start may equal the size, after a trailing ';' or with empty text; substr then returns an
  // empty piece, which is dropped. The last round sets start to size + 1, which ends the loop
  // before substr could throw.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    const std::size_t first = entry.find_first_not_of(kAround);
    if (first != std::string_view::npos) {
      // A character outside the blank set is known to exist here, so find_last_not_of cannot fail.
      entry = entry.substr(first, entry.find_last_not_of(kAround) - first + 1);
      entries.emplace_back(entry);
    }
    start = end + 1;
  }
  return entries;
}

// Case is ignored, so "2k9" and "2K9" match alike, but blanks are not trimmed. Text that matches
// nothing, empty text included, gives svOther.
TServerVersion ServerVersionFromText(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = Upper(c);
  if (upper == "2K6" || upper == "2006.93") return TServerVersion::sv2K6;
  if (upper == "2K6.98" || upper == "2006.98") return TServerVersion::sv2K6_98;
  if (upper == "2K9" || upper == "2009") return TServerVersion::sv2K9;
  if (upper == "+ERP") return TServerVersion::svPlusERP;
  if (upper == "BASIC") return TServerVersion::svBasic;
  return TServerVersion::svOther;
}

void TvekClientCfg::LoadSettings() {
  static std::once_flag loaded;
  // Concurrent first callers wait until the load is done. If it throws, the flag stays unset and
  // the next call tries again.
  std::call_once(loaded, [] { LoadSettingsFrom(kSettingsRegistryKey, ProgramFolder()); });
}

void TvekClientCfg::LoadSettingsFrom(const std::string& registry_key,
                                     const std::string& program_folder) {
  // Filled without the lock, so slow registry and file access does not hold up the getters.
  TSettings s;
  s.folder = program_folder;
  ReadRegistry(registry_key, s);
  const std::string file = plat::JoinPath(program_folder, kSettingsFileName);
  if (plat::FileExists(file)) ReadSettingsFile(file, s);
  // A user time-out of 0 means the default; a request time-out of 0 stays 0.
  if (s.user_timeout == 0) s.user_timeout = kDefaultUserTimeout;
  std::lock_guard<std::mutex> lock(settings_lock);
  // Replaces the whole set, including an address or version set since the previous load.
  settings = std::move(s);
}

std::string TvekClientCfg::GetServerAddress() {
  // Asked before the lock is taken, so the call runs without holding it.
  if (IsContingency()) return kContingencyServerAddress;
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.force_address;
}

bool TvekClientCfg::GetDebug() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.debug;
}

bool TvekClientCfg::GetRequestCompression() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.request_compression;
}

std::int32_t TvekClientCfg::GetTimeout() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.timeout;
}

std::int32_t TvekClientCfg::GetUserTimeout() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.user_timeout;
}

bool TvekClientCfg::GetHomologacao() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.homologacao;
}

bool TvekClientCfg::GetCanPaste() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.can_paste;
}

std::int32_t TvekClientCfg::GetPerfil() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.perfil;
}

std::int32_t TvekClientCfg::GetFilial() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.filial;
}

std::string TvekClientCfg::GetUF() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.uf;
}

TServerVersion TvekClientCfg::GetServerVersion() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.version;
}

// Returns a copy, so the caller can walk the list while another thread saves a new one.
std::vector<std::string> TvekClientCfg::GetAddressList() {
  std::lock_guard<std::mutex> lock(settings_lock);
  return settings.address_list;
}

void TvekClientCfg::SetServerVersion(const std::string& text) {
  const TServerVersion version = ServerVersionFromText(text);
  std::lock_guard<std::mutex> lock(settings_lock);
  settings.version = version;
}

void TvekClientCfg::SaveServerAddress(const std::string& address) {
  {
    // The lock covers only the assignment; SettingsFilePath below locks the same mutex and would
    // deadlock if it were still held.
    std::lock_guard<std::mutex> lock(settings_lock);
    settings.force_address = address;
  }
  plat::TIniFile ini(SettingsFilePath());
  ini.WriteString(kClientSection, kForceAddressKey, address);
  std::lock_guard<std::mutex> lock(settings_lock);
  settings.address_list.clear();
}

void TvekClientCfg::SaveServerAddress(const std::string& address,
                                      const std::vector<std::string>& list) {
  {
    std::lock_guard<std::mutex> lock(settings_lock);
    settings.force_address = address;
  }
  plat::TIniFile ini(SettingsFilePath());
  ini.WriteString(kClientSection, kForceAddressKey, address);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Entries are named L0, L1 and so on; reading drops the names and keeps the values.
    ini.WriteString(kLastIpsSection, "L" + std::to_string(i), list[i]);
  }
  std::lock_guard<std::mutex> lock(settings_lock);
  // The list in memory changes only after the file has been written, so an exception from the
  // writing leaves the old list, though the new address is already in effect.
  settings.address_list = list;
}

}  // namespace till
