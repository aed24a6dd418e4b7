// Output files that appear whole or not at all.
//
// A TempFile is created beside its target under a random hidden name
// (".STEM.ovalith-PID-RANDOM.EXT"), with O_CREAT|O_EXCL|O_NOFOLLOW, so a name planted in the
// folder (a symlink or a file) is never followed or reused. Data goes through that descriptor
// with checked write() calls. Commit() fsyncs the file, renames it onto the target (refusing a
// target that exists unless `replace`, atomically where the filesystem can) and fsyncs the
// folder. A TempFile destroyed before Commit() removes its temporary.
//
// Every live temporary is registered, so that AbandonTemporaries() (the interrupt path) can
// remove them; from that call on no temporary is created or committed any more. Temporaries
// left behind by a process that was killed (their pid no longer alive) are removed when the
// next TempFile is created in the same folder.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ovalith {

class WriteError : public std::runtime_error {
 public:
  enum class Reason {
    TargetExists,  // the target exists and replacing was not asked for
    Failed,        // any other failure; the message says what the system reported
  };
  WriteError(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

class TempFile {
 public:
  explicit TempFile(std::string target);  // WriteError when the temporary cannot be created
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Appends BYTES; WriteError (naming the target and the system's reason) on a short or
  // failed write, e.g. a full disk.
  void Write(const void* data, std::size_t size);
  void Commit(bool replace);

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes all of DATA to FD, going on after EINTR and short writes; 0, or the errno of the
// failure (ENOSPC for a write that makes no progress). TempFile::Write and writers that hand
// FD to a library both go through it.
int WriteAll(int fd, const void* data, std::size_t size);

// The whole of a file written through a TempFile.
void WriteFileAtomically(const std::string& target, const void* data, std::size_t size,
                         bool replace);

// Removes every registered temporary and blocks every later create or commit, so that the
// process can exit at once without leaving a file behind or half a file in place.
void AbandonTemporaries();

// COUNT bytes from the system's random source as 2 * COUNT lowercase hex digits in OUT: 0, or
// the errno of the failure, which the caller words (temporary names, the preview's token).
int RandomHex(std::size_t count, std::string& out);

// Whether NAME (a file name without folder) is one of our temporaries, and its writer's pid.
bool ParseTempName(const std::string& name, long& pid);

}  // namespace ovalith
