#include "cli/files/WritePlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"

namespace ovalith {
namespace fs = std::filesystem;

namespace {

// What names one file however it is spelt: the device and inode of an existing file (through
// links and hard links), else the absolute path with its existing folders resolved.
std::string Identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return "path " + (ec ? absolute.lexically_normal() : resolved).string();
}

bool LinkOrFileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void CheckFolderOf(const std::string& target) {
  std::error_code ec;
  const fs::path t(target);
  const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
  if (!fs::is_directory(dir, ec))
    throw RunError("cannot write " + Quoted(target) + ": folder " + Quoted(dir.string()) +
                   " does not exist; create it first");
}

}  // namespace

void CheckTarget(const std::string& target, bool force) {
  std::error_code ec;
  if (fs::is_directory(target, ec))
    throw UsageError(Quoted(target) + " is a folder: give a file name for the output");
  // A link is the name the write lands on, even one that leads nowhere.
  if (!force && LinkOrFileExists(target))
    throw UsageError(Quoted(target) +
                     " exists: add -y (--force) to replace it, or choose another name");
  CheckFolderOf(target);
}

bool SameFile(const std::string& a, const std::string& b) { return Identity(a) == Identity(b); }

namespace {

// FILE (planned) is the same file as AGAINST (an input, or another planned file).
[[noreturn]] void RefuseSame(const std::string& filePath, const std::string& fileRole,
                             const std::string& againstPath, const std::string& againstRole) {
  const std::string named = fileRole + " " + Quoted(filePath);
  const std::string spelt = againstPath == filePath ? "" : " " + Quoted(againstPath);
  if (againstRole.empty())
    throw UsageError(named + " is the input file" + spelt +
                     ": ovalith never overwrites its input; choose another " +
                     (fileRole == "OUT" ? "OUT" : "name"));
  throw UsageError(named + " is also written as " + againstRole + spelt +
                   ": give each file of the run a name of its own");
}

}  // namespace

namespace {

std::uint64_t Hash(const std::string& s) { return std::hash<std::string>{}(s); }

// The slot of HASH in SLOTS (a power of two long): the first that is empty or for which SAME
// holds.
template <class Same>
std::size_t Probe(const std::vector<std::uint32_t>& slots, std::uint64_t hash, Same same) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (slots[i] != 0 && !same(slots[i] - 1)) i = (i + 1) & mask;
  return i;
}

}  // namespace

const WritePlan::Entry* WritePlan::WithIdentity(const std::string& identity) const {
  if (byKey_.empty()) return nullptr;
  // By the identity's 64-bit hash alone: it is fixed when the entry is planned (a file written
  // since has another identity), and two of a million files share one with a chance of 1e-7.
  const std::uint64_t key = Hash(identity);
  const std::size_t slot =
      Probe(byKey_, key, [&](std::uint32_t i) { return entries_[i].key == key; });
  return byKey_[slot] ? &entries_[byKey_[slot] - 1] : nullptr;
}

void WritePlan::Index(std::uint32_t index) {
  const Entry& e = entries_[index];
  byKey_[Probe(byKey_, e.key, [](std::uint32_t) { return false; })] = index + 1;
  if (e.role != 0) {
    const std::string path = PathOf(e);
    byPath_[Probe(byPath_, Hash(path), [](std::uint32_t) { return false; })] = index + 1;
  }
}

void WritePlan::Add(const std::string& path, const std::string& role, bool replace) {
  const std::string identity = Identity(path);
  if (const Entry* other = WithIdentity(identity)) {
    if (role.empty() && other->role == 0) return;  // one input named twice
    // A planned file and an input, in whichever order they came, or two planned files.
    if (role.empty()) RefuseSame(PathOf(*other), roles_[other->role], path, role);
    RefuseSame(path, role, PathOf(*other), roles_[other->role]);
  }
  Entry e;
  e.key = Hash(identity);
  e.at = static_cast<std::uint32_t>(names_.size());
  e.size = static_cast<std::uint32_t>(path.size());
  e.replace = replace;
  if (!role.empty()) {
    std::size_t r = 1;
    while (r < roles_.size() && roles_[r] != role) ++r;
    if (r == roles_.size()) roles_.push_back(role);
    e.role = static_cast<std::uint8_t>(r);
  }
  names_ += path;
  entries_.push_back(e);
  // Kept at most half full; grown by doubling, every entry placed again.
  if (entries_.size() * 2 > byKey_.size()) {
    byKey_.assign(std::max<std::size_t>(64, byKey_.size() * 2), 0);
    byPath_.assign(byKey_.size(), 0);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) Index(i);
  } else {
    Index(static_cast<std::uint32_t>(entries_.size() - 1));
  }
}

void WritePlan::Check(const std::string& target, const std::string& role, bool replace) const {
  const Entry* other = WithIdentity(Identity(target));
  // The plan's own entry for TARGET (a writer checking again what it planned) is no clash.
  if (other && !(PathOf(*other) == target && roles_[other->role] == role))
    RefuseSame(target, role, PathOf(*other), roles_[other->role]);
  CheckTarget(target, replace);
}

void WritePlan::Input(const std::string& path) { Add(path, "", false); }

void WritePlan::File(const std::string& target, const std::string& role, bool replace) {
  Add(target, role, replace);
  CheckTarget(target, replace);
}

void WritePlan::Reserve(const std::string& target, const std::string& role) {
  Add(target, role, false);
}

void WritePlan::Folder(const std::string& target, const std::string& role) {
  Add(target, role, false);
  if (LinkOrFileExists(target))
    throw UsageError(role + " " + Quoted(target) +
                     " exists: give the name of a folder that does not exist yet");
  CheckFolderOf(target);
}

void WritePlan::Write(const std::string& target, std::string_view bytes) const {
  const std::size_t slot = byPath_.empty() ? 0 : Probe(byPath_, Hash(target), [&](std::uint32_t i) {
    return entries_[i].role != 0 && PathOf(entries_[i]) == target;
  });
  if (byPath_.empty() || byPath_[slot] == 0)
    throw std::logic_error("write of " + Quoted(target) + ", which was never planned");
  WriteBytes(bytes, target, entries_[byPath_[slot] - 1].replace);
}

void WithWriteErrors(const std::string& path, const std::function<void()>& write) {
  try {
    write();
  } catch (const WriteError& e) {
    if (e.reason() == WriteError::Reason::TargetExists)
      throw RunError(Quoted(path) + " appeared while rendering: add -y (--force) to replace it");
    throw RunError(std::string(e.what()) + ": check the free space and permissions of its folder");
  }
}

void WriteBytes(std::string_view bytes, const std::string& path, bool force) {
  WithWriteErrors(path, [&] { WriteFileAtomically(path, bytes.data(), bytes.size(), force); });
}

void WriteText(const std::string& text, const std::string& path, bool force) {
  CheckTarget(path, force);
  WriteBytes(text, path, force);
}

}  // namespace ovalith
