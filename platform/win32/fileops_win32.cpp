// Win32 behind platform/fileops.h.  Twin: platform/posix/fileops_posix.cpp.
#include "platform/fileops.h"
#include "platform/win32/oserror_win32.h"
#include "platform/win32/win32.h"

namespace plat {

const char kPathSep = '\\';

// The colon counts too, since a drive prefix such as C: can stand directly before a name.
bool IsPathDelimiter(char c) { return c == '\\' || c == '/' || c == ':'; }

namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME) and 1970-01-01 (system_clock).
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

TFileTime FromFileTime(const FILETIME& ft) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. A
  // FILETIME of 116444736010000000 leaves 10000000 ticks, one second after the start of 1970.
  const std::int64_t ticks =
      (static_cast<std::int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
      kUnixEpochInFileTime;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  return TFileTime(std::chrono::duration_cast<TFileTime::duration>(Ticks(ticks)));
}

FILETIME ToFileTime(TFileTime time) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  // The reverse of FromFileTime; anything finer than 100 nanoseconds is cut off by the cast.
  const std::int64_t ticks =
      std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count() + kUnixEpochInFileTime;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

bool Attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

TLocalTime FromSystemTime(const SYSTEMTIME& st) {
  TLocalTime out;
  out.year = st.wYear;
  out.month = st.wMonth;
  out.day = st.wDay;
  out.hour = st.wHour;
  out.minute = st.wMinute;
  out.second = st.wSecond;
  out.millisecond = st.wMilliseconds;
  return out;
}

}  // namespace

std::optional<TFileTime> FileWriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Attributes(path, data)) return std::nullopt;
  return FromFileTime(data.ftLastWriteTime);
}

bool SetFileWriteTime(const std::string& path, TFileTime time) {
  // FILE_FLAG_BACKUP_SEMANTICS lets the same call date a folder.
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const FILETIME ft = ToFileTime(time);
  // The null pointers leave the creation and last access times as they are.
  const bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
  CloseHandle(h);
  return ok;
}

// Folders give nullopt just like missing paths, so an empty file (0) can be told from both.
std::optional<std::int64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Attributes(path, data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32 |
                                   data.nFileSizeLow);
}

bool CopyFileTo(const std::string& from, const std::string& to, bool overwrite) {
  // The last argument of CopyFile means "fail if the target exists", the opposite of overwrite.
  return CopyFileA(from.c_str(), to.c_str(), overwrite ? FALSE : TRUE) != 0;
}

// Without MOVEFILE_COPY_ALLOWED a file cannot be moved to another volume; the call then returns
// false.
bool RenameReplace(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Unlike RenameReplace it returns only once the move has reached the disk, and it throws on
// failure instead of returning false.
void RenameReplaceDurably(const std::string& from, const std::string& to) {
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ThrowWin32Error("Renaming the file", from + " to " + to, GetLastError());
  }
}

bool FolderExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateFolder(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool RemoveFolder(const std::string& path) { return RemoveDirectoryA(path.c_str()) != 0; }

// Removes a file, or a folder with everything in it, depth first. A path that does not exist
// counts as success, so a repeated call is harmless; an empty path is refused.
bool RemoveTree(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  }
  // Windows refuses to delete an entry marked read-only, so the mark is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  // A junction or symbolic link to a folder is removed as a folder, without entering it.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileA(path.c_str()) != 0;
  bool ok = true;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAA entry;
    const std::string folder = IncludeTrailingPathDelimiter(path);
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        // The recursive call stands before "&& ok" so that it runs even after an earlier failure:
        // as much as possible is removed, and the result still tells that something was left.
        ok = RemoveTree(folder + name) && ok;
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }
  }
  // Must come after FindClose, as an open search handle keeps the folder in use.
  return RemoveDirectoryA(path.c_str()) != 0 && ok;
}

std::string CurrentDirectory() {
  // Called without a buffer, it returns the size including the terminating zero; the second call
  // returns the length without it. A result of size or more means the directory changed to a
  // longer one in between.
  const DWORD size = GetCurrentDirectoryA(0, nullptr);
  if (size == 0) ThrowWin32Error("Reading the current directory", std::string(), GetLastError());
  std::string buffer(size, '\0');
  const DWORD n = GetCurrentDirectoryA(size, buffer.data());
  if (n == 0 || n >= size) {
    ThrowWin32Error("Reading the current directory", std::string(), GetLastError());
  }
  buffer.resize(n);
  return buffer;
}

bool ChangeDirectory(const std::string& path) { return SetCurrentDirectoryA(path.c_str()) != 0; }

TLocalTime LocalTimeNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return FromSystemTime(st);
}

// Uses the time zone currently set in the system. A time that cannot be converted gives a
// value-initialized TLocalTime, not an error.
TLocalTime ToLocalTime(TFileTime time) {
  const FILETIME ft = ToFileTime(time);
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return TLocalTime{};
  }
  return FromSystemTime(local);
}

int AddFontResourceNotify(const std::string& path) {
  const int added = AddFontResourceA(path.c_str());
  // Tells the other programs to read the font list again; posting does not wait for them, so a
  // hanging window cannot block the caller.
  if (added > 0) PostMessageA(HWND_BROADCAST, WM_FONTCHANGE, 0, 0);
  return added;
}

// Loads the library, calls its DllRegisterServer and unloads it again. A missing library or entry
// point is a return value; a registration that fails throws.
ComRegistration RegisterComServerLibrary(const std::string& path) {
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) return ComRegistration::kNotLoaded;
  using RegisterServer = HRESULT(WINAPI*)();
  const auto entry = reinterpret_cast<RegisterServer>(
      reinterpret_cast<void*>(GetProcAddress(library, "DllRegisterServer")));
  if (entry == nullptr) {
    FreeLibrary(library);
    return ComRegistration::kNoEntryPoint;
  }
  const HRESULT result = entry();
  // Freed before the result is tested, so that the throw does not leave the library loaded. The
  // entry pointer must not be used after this.
  FreeLibrary(library);
  if (FAILED(result)) throw EOleError();
  return ComRegistration::kRegistered;
}

}  // namespace plat
