/*
 * Keeps one directory descriptor per job folder and does the work inside it with the *at calls, so
 * an entry is looked up in the directory that was opened even if its path is renamed or replaced
 * meanwhile. Create and Open yield a Folder that owns the descriptor until its destructor closes
 * it. The stored path is not resolved again here; it goes into messages and path(). Read checks
 * the descriptor it has opened rather than the name, and Write shows a file under its name once
 * the whole text is on disk.
 */
#include "cli/farm/Folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"

namespace ovalith::farm {

std::string WriteFailure(int err) {
  if (err == ENOSPC || err == EDQUOT)
    return std::string("the disk is full (") + std::strerror(err) + ")";
  return std::strerror(err);
}

namespace {

// Why a folder or file of the job may not be trusted by the user running this, or "".
std::string Untrusted(const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return "belongs to user " + std::to_string(st.st_uid) + ", not to you (user " +
           std::to_string(::geteuid()) + ")";
  // Either write bit is enough to refuse: 0775 & 0022 leaves 0020, while 0755 & 0022 leaves 0.
  // Read access for others is accepted.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return "can be written by other users (chmod go-w it if you trust its contents)";
  return "";
}

// Gives two hex digits per random byte, at most 16, because requests above the 8-byte buffer are
// cut to its size.
std::string Hex(std::size_t bytes) {
  unsigned char b[8] = {};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has got.
  while (got < bytes && got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, std::min(bytes, sizeof b) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw RunError(std::string("no random numbers: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < got; ++i) {
    // The high half of the byte comes first: 0xa3 becomes "a3".
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

}  // namespace

Folder Folder::Create(const std::string& dir) {
  // mkdir both tests and claims the name in one step; a separate check beforehand would leave a
  // gap in which someone else could make it.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST)
      throw UsageError("job folder " + Quoted(dir) + " exists: give --job-dir, or resume that job");
    throw RunError("cannot create the job folder " + Quoted(dir) + ": " + WriteFailure(errno));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // Between mkdir and open the name could have been pointed elsewhere. O_NOFOLLOW refuses a link,
  // and the owner and mode of the opened descriptor show whether it can be the folder just made.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !Untrusted(st).empty()) {
    if (fd >= 0) ::close(fd);
    throw RunError("the job folder " + Quoted(dir) +
                   " was replaced as it was made; nothing was submitted");
  }
  return Folder(dir, fd);
}

Folder Folder::Open(const std::string& dir, const std::string& given, bool owned) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    throw UsageError(
        Quoted(given) + " is not a folder" +
        (errno == ELOOP || errno == ENOTDIR ? "" : std::string(" (") + std::strerror(errno) + ")") +
        ": give the job folder `ovalith farm submit` printed");
  // From here the Folder owns the descriptor, so the throws below close it through the destructor.
  Folder f(dir, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw RunError("cannot read the job folder " + Quoted(given) + ": " + std::strerror(errno));
  if (const std::string why = owned ? Untrusted(st) : ""; !why.empty())
    throw UsageError("the job folder " + Quoted(given) + " " + why +
                     ": its job is not run from here");
  return f;
}

Folder::Folder(Folder&& other) noexcept : dir_(std::move(other.dir_)), fd_(other.fd_) {
  // The moved-from object must give up the descriptor, or its destructor would close the one now
  // in use here.
  other.fd_ = -1;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

void Folder::MakeFolder(const std::string& name) {
  if (::mkdirat(fd_, name.c_str(), 0755) != 0)
    throw RunError("cannot create " + Quoted(dir_ + "/" + name) + ": " + WriteFailure(errno));
}

// A lookup that fails for some other reason, such as a lack of search permission, also reads as
// absent.
bool Folder::Has(const std::string& name) const {
  struct stat st {};
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Folder::Write(const std::string& name, const std::string& text, bool executable,
                   bool replace) {
  const std::string target = dir_ + "/" + name;
  const auto fail = [&](int err) {
    throw RunError("cannot write " + Quoted(target) + ": " + WriteFailure(err));
  };
  // Splits at the last dot so that the temporary keeps the extension: "job.json" is written as
  // ".job.ovalith-<pid>-<16 hex digits>.json". A name without a dot gets none.
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // The render's temporaries' form, so that a killed writer's leftovers are recognised.
  const std::string temp =
      "." + stem + ".ovalith-" + std::to_string(::getpid()) + "-" + Hex(8) + ext;
  const int fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          executable ? 0755 : 0644);
  if (fd < 0) fail(errno);
  int err = WriteAll(fd, text.data(), text.size());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, and err keeps the first error, which is the one
  // to report.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (replace) {
      // The rename swaps the file in one step, so a reader sees the old text or the new, never a
      // mixture.
      if (::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) err = errno;
    } else if (::renameat2(fd_, temp.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) != 0) {
      err = errno;
      // Filesystems without the flag: a hard link fails on an existing name as well.
      if (err == EINVAL && ::linkat(fd_, temp.c_str(), fd_, name.c_str(), 0) == 0) err = 0;
      ::unlinkat(fd_, temp.c_str(), 0);
    }
  }
  if (err != 0) {
    ::unlinkat(fd_, temp.c_str(), 0);
    if (err == EEXIST) throw RunError(Quoted(target) + " appeared while the job was written");
    fail(err);
  }
  ::fsync(fd_);
}

std::string Folder::Read(const std::string& name, std::size_t limit, bool owned) const {
  const std::string path = dir_ + "/" + name;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the regular-file test below
  // then refuses it.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw UsageError(Quoted(path) + " does not exist");
    if (errno == ELOOP)
      throw UsageError(Quoted(path) + " is a link, which a job folder never holds");
    throw RunError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
  }
  // Closes the descriptor on each way out, the throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw RunError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw UsageError(Quoted(path) + " is not a regular file");
  if (const std::string why = owned ? Untrusted(st) : ""; !why.empty())
    throw UsageError(Quoted(path) + " " + why + ": its job is not run from here");
  if (static_cast<unsigned long long>(st.st_size) > limit)
    throw UsageError(Quoted(path) + " holds " + std::to_string(st.st_size) +
                     " bytes, more than a job of ovalith ever writes (" + std::to_string(limit) +
                     ")");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RunError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size taken above may be out of date by now, so the limit is applied again to what was
    // read. This holds text to at most one buffer beyond the limit.
    if (text.size() > limit) throw UsageError(Quoted(path) + " grew while it was read");
  }
  return text;
}

}  // namespace ovalith::farm
