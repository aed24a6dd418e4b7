// Every file a command writes, planned in one place before any work is done.
//
// A WritePlan knows what the run reads (its inputs) and what it will write (its files and
// folders, each with the option that names it: "OUT", "--save-cdl", "--frame-file", ...). A
// file is checked as it is planned: it may not be a folder, exist without leave to replace it
// (a dangling link counts as existing: the write would land on it), be one of the inputs or
// another planned file (the same file through links, hard links or another spelling of its
// path), or lie in a folder that does not exist. A folder is checked likewise, and must not
// exist at all. So a run is refused before its first frame, never half-way, and no writer
// of the command can replace what another one wrote or what the run reads.
//
// The writes themselves go through the atomic writer (AtomicFile.h: random exclusive
// temporary, checked writes, fsync, no-replace rename): a target that appeared after the
// check is refused, not replaced, unless the plan was given leave to replace it.
//
// The free functions below are the single checks the plan is made of, for writers that check
// one target on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovalith {

class WritePlan {
 public:
  // PATH is read by the run (it may be missing: a frame of a sequence rendered with
  // --keep-going). UsageError when a planned file is PATH.
  void Input(const std::string& path);
  // TARGET will be written as ROLE. UsageError when it is a folder, exists and REPLACE is off,
  // is an input or another planned file; RunError when its folder does not exist.
  void File(const std::string& target, const std::string& role, bool replace);
  // TARGET will be created as a folder, as ROLE. UsageError when anything of that name exists
  // (a link too) or it is an input or a planned file; RunError when its parent does not exist.
  void Folder(const std::string& target, const std::string& role);
  // TARGET is written as ROLE by a writer that checks its existence itself (a clip's own
  // writer): only refused when it is an input or a planned file, and later files are refused
  // when they are TARGET.
  void Reserve(const std::string& target, const std::string& role);

  // The checks File makes, without planning TARGET: for a writer that names its files as they
  // come (the frames of a clip whose length is known only at its end). Safe on any number of
  // threads at once, as long as nothing is planned meanwhile.
  void Check(const std::string& target, const std::string& role, bool replace) const;

  // Writes BYTES to TARGET, which must have been planned as a file, atomically. RunError naming
  // TARGET when the write fails or the target appeared since it was planned without REPLACE.
  void Write(const std::string& target, std::string_view bytes) const;

 private:
  // Kept small: a sequence plans two entries a frame, for up to a million frames.
  struct Entry {
    std::uint64_t key = 0;  // hash of the file's identity: device and inode, or canonical path
    std::uint32_t at = 0, size = 0;  // its path as given, in names_
    std::uint8_t role = 0;           // in roles_; 0 for an input
    bool replace = false;
  };
  std::string PathOf(const Entry& e) const { return names_.substr(e.at, e.size); }
  const Entry* WithIdentity(const std::string& identity) const;
  void Add(const std::string& path, const std::string& role, bool replace);
  void Index(std::uint32_t index);

  std::string names_;  // every path planned, end to end
  std::vector<std::string> roles_{""};
  std::vector<Entry> entries_;
  // Open addressing over entries_, by identity and by path: index + 1, 0 for an empty slot.
  std::vector<std::uint32_t> byKey_, byPath_;
};

// What writing TARGET would refuse, checked before any work: UsageError when TARGET exists (a
// dangling link too) and FORCE is off, or is a folder; RunError when its folder is missing.
void CheckTarget(const std::string& target, bool force);

// Whether A and B name the same file: the same inode when both exist (through links), else the
// same path once made absolute and its existing part resolved.
bool SameFile(const std::string& a, const std::string& b);

// Runs WRITE (which writes PATH through the atomic writer) and turns its WriteError into the
// command's RunError, naming the file and what to do; writers of every kind share it.
void WithWriteErrors(const std::string& path, const std::function<void()>& write);

// Writes BYTES to PATH atomically; without FORCE an existing PATH is refused (a RunError saying
// it appeared while rendering). Failures are RunErrors naming PATH.
void WriteBytes(std::string_view bytes, const std::string& path, bool force);

// Checks PATH as CheckTarget does, then writes TEXT to it as WriteBytes does.
void WriteText(const std::string& text, const std::string& path, bool force);

}  // namespace ovalith
