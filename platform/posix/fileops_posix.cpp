// POSIX behind platform/fileops.h.  Twin: platform/win32/fileops_win32.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/fileops.h"
#include "platform/posix/oserror_posix.h"
#include "platform/text.h"

namespace plat {

const char kPathSep = '/';

bool IsPathDelimiter(char c) { return c == '/'; }

namespace {

std::string Native(const std::string& path) { return AnsiToUtf8(path); }

bool StatPath(const std::string& path, struct stat& st) {
  return stat(Native(path).c_str(), &st) == 0;
}

TFileTime FromTimespec(const timespec& ts) {
  return TFileTime(std::chrono::duration_cast<TFileTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Rounds down instead of toward zero, because tv_nsec must stay within 0 to 999999999 even before
// 1970: -1.5 s becomes tv_sec -2 and tv_nsec 500000000.
timespec ToTimespec(TFileTime time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  return RetryEintr([&] { return open(path, flags, mode); });
}

// write may take fewer bytes than offered, so the rest is offered again. A result of 0 counts as
// failure, which keeps the loop from spinning without progress.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = RetryEintr([&] { return write(fd, data, size); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies everything from in to out; false on a read or write error.
bool CopyContent(int in, int out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return read(in, buffer, sizeof buffer); });
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buffer, static_cast<std::size_t>(n))) return false;
  }
}

// Removes name, relative to the open folder dir_fd, with all it contains. A symbolic link is
// removed itself and its target left alone. A name that is already gone counts as success.
bool RemoveTreeAt(int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
  // O_NOFOLLOW makes the open fail if the folder was replaced by a symbolic link after the check
  // above, so the removal does not wander into another tree.
  const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir takes over fd only when it succeeds; from then on closedir closes it.
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // The recursive call stands before "&& ok" so that one entry that cannot be removed does not
    // stop the attempt on the others.
    ok = RemoveTreeAt(dirfd(dir), child.c_str()) && ok;
  }
  closedir(dir);
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

// tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes year 2024, month
// 1.
TLocalTime FromTm(const tm& t, int millisecond) {
  TLocalTime out;
  out.year = t.tm_year + 1900;
  out.month = t.tm_mon + 1;
  out.day = t.tm_mday;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  out.millisecond = millisecond;
  return out;
}

}  // namespace

std::optional<TFileTime> FileWriteTime(const std::string& path) {
  struct stat st;
  if (!StatPath(path, st)) return std::nullopt;
  return FromTimespec(st.st_mtim);
}

bool SetFileWriteTime(const std::string& path, TFileTime time) {
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the time of last access as it is; tv_sec is ignored with it.
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = ToTimespec(time);
  return utimensat(AT_FDCWD, Native(path).c_str(), times, 0) == 0;
}

std::optional<std::int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (!StatPath(path, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// Copies a regular file's content, permission bits and times. On false, the file created for the
// copy has been unlinked again and an existing target is left as it was.
bool CopyFileTo(const std::string& from, const std::string& to, bool overwrite) {
  const std::string native_to = Native(to);
  const int in = OpenRetry(Native(from).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  // Without overwrite the target is created exclusively; with it, the copy is written beside
  // the target and renamed over it, so that readers never see a half-written file.
  static std::atomic<unsigned> counter{0};
  // The temporary name stays in the target's folder because rename cannot cross file systems.
  // Process id and counter keep parallel copies apart: "/d/a" in process 812 with the counter at 3
  // gives "/d/a.~cp812_3".
  const std::string target =
      overwrite ? native_to + ".~cp" + std::to_string(getpid()) + "_" + std::to_string(counter++)
                : native_to;
  // With O_EXCL a name that exists makes the open fail, and that path returns before the unlink
  // below, so only a file created here is ever unlinked. The process's umask may still clear some
  // of the mode bits.
  const int out =
      OpenRetry(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = CopyContent(in, out);
  close(in);
  // Like CopyFile, the copy keeps the source's time of last write.
  timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the content is written, since each write would move the modification time again.
  ok = ok && futimens(out, times) == 0;
  // close comes first so that it runs even after a failure; its own result counts because some
  // file systems report a write error only there.
  ok = close(out) == 0 && ok;
  if (ok && overwrite) ok = rename(target.c_str(), native_to.c_str()) == 0;
  if (!ok) unlink(target.c_str());
  return ok;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return rename(Native(from).c_str(), Native(to).c_str()) == 0;
}

// Flushes the folder entry, not the file's content: a caller that needs the content to survive a
// crash must flush the file before calling. An exception from the steps after the rename leaves
// the new name in place.
void RenameReplaceDurably(const std::string& from, const std::string& to) {
  if (rename(Native(from).c_str(), Native(to).c_str()) != 0) {
    ThrowErrno("Renaming the file", from + " to " + to, errno);
  }
  // The new name is on the disk only when the folder that holds it is.
  const std::string folder = ExtractFileDir(to);
  const int fd =
      OpenRetry(Native(folder.empty() ? "." : folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("Opening the folder", folder, errno);
  const int r = RetryEintr([&] { return fsync(fd); });
  // Kept before close, which may overwrite errno.
  const int err = errno;
  close(fd);
  if (r != 0) ThrowErrno("Flushing the folder", folder, err);
}

// Inode numbers are unique only within one device, hence the pair. Different spellings, symbolic
// links and hard links of one file give the same identity.
std::optional<TFileIdentity> FileIdentity(const std::string& path) {
  struct stat st;
  if (!StatPath(path, st)) return std::nullopt;
  return TFileIdentity{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

bool FolderExists(const std::string& path) {
  struct stat st;
  return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool CreateFolder(const std::string& path) { return mkdir(Native(path).c_str(), 0777) == 0; }

bool RemoveFolder(const std::string& path) { return rmdir(Native(path).c_str()) == 0; }

bool RemoveTree(const std::string& path) {
  // Without this check an empty path would report success, since fstatat answers ENOENT for it and
  // RemoveTreeAt takes that as already removed.
  if (path.empty()) return false;
  return RemoveTreeAt(AT_FDCWD, Native(path).c_str());
}

// Doubles the buffer for as long as getcwd reports ERANGE, as the folder's path may be longer than
// PATH_MAX. The result is then cut at the terminating NUL before conversion.
std::string CurrentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return Utf8ToAnsi(buffer);
    }
    if (errno != ERANGE) ThrowErrno("Reading the current directory", std::string(), errno);
    buffer.resize(buffer.size() * 2);
  }
}

bool ChangeDirectory(const std::string& path) { return chdir(Native(path).c_str()) == 0; }

TLocalTime LocalTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return FromTm(t, static_cast<int>(ts.tv_nsec / 1000000));
}

// ToTimespec keeps tv_nsec from going negative, so the millisecond lies in 0 to 999 for times
// before 1970 too.
TLocalTime ToLocalTime(TFileTime time) {
  const timespec ts = ToTimespec(time);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return FromTm(t, static_cast<int>(ts.tv_nsec / 1000000));
}

int AddFontResourceNotify(const std::string&) { return kFontsNotApplicable; }

ComRegistration RegisterComServerLibrary(const std::string&) {
  return ComRegistration::kNotApplicable;
}

}  // namespace plat
