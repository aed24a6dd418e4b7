/*
 * Carries bytes to a target through a sibling temporary: construction opens it, Write appends to
 * its descriptor, Commit syncs, closes and renames, and the destructor unlinks what was not
 * committed. One process-wide registry ties this together: temporaries are created, renamed and
 * removed under its single mutex, so AbandonTemporaries finds each one either listed or already in
 * place. RandomHex and WriteAll report an errno, which the callers here turn into a WriteError.
 * The first temporary in a folder also triggers a sweep for leftovers of dead processes.
 */
#include "cli/files/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/files/Errors.h"

namespace ovalith {
namespace fs = std::filesystem;

namespace {

// The constructor builds names with this text and ParseTempName recognises them by it, so after a
// change leftovers under the old marker are no longer swept.
constexpr const char* kMarker = ".ovalith-";
// Long stems are cut so that the temporary's name stays within NAME_MAX.
constexpr std::size_t kMaxStem = 96;

// The mutex guards all the other fields. A path stays in live from the creation of its file until
// it is renamed or unlinked.
struct Registry {
  std::mutex mutex;
  std::set<std::string> live;
  std::set<std::string> swept;  // folders already cleared of dead runs' temporaries
  bool abandoned = false;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

std::string SystemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

std::string FolderOf(const std::string& target) {
  const fs::path t(target);
  return t.has_parent_path() ? t.parent_path().string() : std::string(".");
}

std::string RandomName() {
  std::string hex;
  if (const int err = RandomHex(8, hex))
    throw WriteError(WriteError::Reason::Failed, SystemError("no random numbers", err));
  return hex;
}

// Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone counts
// as dead.
bool ProcessAlive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// Removes the temporaries of runs that no longer exist. Only regular files and dangling names
// are removed (unlink never follows a symlink); anything that does not parse is left alone.
void SweepDeadRuns(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(dir)) {
    long pid = 0;
    // A pid that an unrelated process has since reused counts as alive, so that leftover stays.
    if (!ParseTempName(e->d_name, pid) || pid == self || ProcessAlive(pid)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some filesystems cannot sync a folder (EINVAL); the rename itself has happened.
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int RandomHex(std::size_t count, std::string& out) {
  std::vector<unsigned char> bytes(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // getrandom may deliver fewer bytes than asked, so the loop resumes after those already
    // filled.
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  out.clear();
  for (const unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
  return 0;
}

bool ParseTempName(const std::string& name, long& pid) {
  if (name.size() < 2 || name[0] != '.') return false;
  // The last marker counts, since the target's own stem may contain the same text.
  // ".shot.ovalith-4242-0123456789abcdef.exr" gives pid 4242.
  const std::size_t m = name.rfind(kMarker);
  if (m == std::string::npos) return false;
  std::size_t i = m + std::strlen(kMarker);
  std::size_t digits = 0;
  pid = 0;
  // An eleventh digit is left unread and then fails the test for '-', which bounds the number. PID
  // is overwritten even when the result is false.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 10) {
    pid = pid * 10 + (name[i] - '0');
    ++i, ++digits;
  }
  if (digits == 0 || pid <= 0 || i >= name.size() || name[i] != '-') return false;
  ++i;
  std::size_t hex = 0;
  while (i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i]))) ++i, ++hex;
  // The 16 digits are the 8 bytes RandomName asks for, so the two must change together.
  return hex == 16 && (i == name.size() || name[i] == '.');
}

TempFile::TempFile(std::string target) : target_(std::move(target)) {
  const fs::path t(target_);
  const std::string folder = FolderOf(target_);
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (reg.abandoned)
    throw WriteError(WriteError::Reason::Failed,
                     "cannot write " + Quoted(target_) + ": interrupted");
  // insert reports true only the first time, so a folder is swept once per process. The absolute,
  // normalised form makes "out" and "./out" one entry.
  if (reg.swept.insert(fs::absolute(folder).lexically_normal().string()).second)
    SweepDeadRuns(folder);
  std::string stem = t.stem().string().substr(0, kMaxStem);
  // Hidden, and ending in the target's extension, for tools that look at it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    path_ = (fs::path(folder) / ("." + stem + kMarker + std::to_string(::getpid()) + "-" +
                                 RandomName() + t.extension().string()))
                .string();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    // Only a name collision is worth another random name; other errors, such as a missing folder,
    // end the attempt at once.
    if (errno != EEXIST)
      throw WriteError(WriteError::Reason::Failed,
                       SystemError("cannot write " + Quoted(target_), errno));
  }
  if (fd_ < 0)
    throw WriteError(WriteError::Reason::Failed,
                     "cannot write " + Quoted(target_) + ": no free temporary name in its folder");
  // Listed under the same lock that covered the open, so an interrupt cannot fall between the two
  // and miss the file.
  reg.live.insert(path_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (committed_) return;
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (reg.live.erase(path_)) ::unlink(path_.c_str());
}

int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that returns 0 would keep the loop running forever.
    if (n == 0) return ENOSPC;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

void TempFile::Write(const void* data, std::size_t size) {
  if (const int err = WriteAll(fd_, data, size))
    throw WriteError(WriteError::Reason::Failed,
                     SystemError("writing " + Quoted(target_) + " failed", err));
}

void TempFile::Commit(bool replace) {
  // Data that never reached the disk must not replace anything: fsync reports a full disk or
  // an I/O error that a buffered write left for later.
  if (::fsync(fd_) != 0 && errno != EINVAL)
    throw WriteError(WriteError::Reason::Failed,
                     SystemError("writing " + Quoted(target_) + " failed", errno));
  // The descriptor is forgotten whatever close reports, so the destructor cannot close a number
  // that another thread may have been given meanwhile. On a throw committed_ is still false, and
  // the destructor removes the temporary.
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0 && errno != EINTR)
    throw WriteError(WriteError::Reason::Failed,
                     SystemError("writing " + Quoted(target_) + " failed", errno));

  Registry& reg = TheRegistry();
  // Held across the rename, so AbandonTemporaries runs either before it or after it, not in the
  // middle.
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (reg.abandoned)
    throw WriteError(WriteError::Reason::Failed,
                     "cannot write " + Quoted(target_) + ": interrupted");
  int rc = 0;
  if (replace) {
    rc = std::rename(path_.c_str(), target_.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // No atomic no-replace rename here: a hard link refuses an existing name just as well.
      rc = ::link(path_.c_str(), target_.c_str());
      // After the link both names refer to the same finished file, so dropping the temporary one
      // leaves the target whole.
      if (rc == 0) ::unlink(path_.c_str());
    }
  }
  if (rc != 0) {
    if (errno == EEXIST)
      throw WriteError(WriteError::Reason::TargetExists, Quoted(target_) + " exists");
    throw WriteError(WriteError::Reason::Failed,
                     SystemError("cannot move the finished file onto " + Quoted(target_), errno));
  }
  // The old name leaves the registry and committed_ is set before the folder sync, so nothing
  // later tries to unlink it.
  reg.live.erase(path_);
  committed_ = true;
  SyncFolder(FolderOf(target_));
}

void WriteFileAtomically(const std::string& target, const void* data, std::size_t size,
                         bool replace) {
  // If Write or Commit throws, the destructor of this local removes the temporary and an existing
  // target keeps its content.
  TempFile file(target);
  file.Write(data, size);
  file.Commit(replace);
}

void AbandonTemporaries() {
  Registry& reg = TheRegistry();
  // Taken and never given back: the caller is about to exit, and no writer may rename now.
  reg.mutex.lock();
  reg.abandoned = true;
  for (const std::string& p : reg.live) ::unlink(p.c_str());
  reg.live.clear();
}

}  // namespace ovalith
