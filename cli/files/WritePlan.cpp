#include "cli/files/WritePlan.h"

#include <sys/stat.h>

#include <filesystem>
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

void WritePlan::Add(Entry entry) {
  const auto clash = byKey_.find(entry.key);
  if (clash != byKey_.end()) {
    const Entry& other = entries_[clash->second];
    if (entry.role.empty() && other.role.empty()) return;  // one input named twice
    // A planned file and an input, in whichever order they came, or two planned files.
    const Entry& file = entry.role.empty() ? other : entry;
    const Entry& against = entry.role.empty() ? entry : other;
    RefuseSame(file.path, file.role, against.path, against.role);
  }
  byKey_.emplace(entry.key, entries_.size());
  if (!entry.role.empty()) byPath_.emplace(entry.path, entries_.size());
  entries_.push_back(std::move(entry));
}

void WritePlan::Check(const std::string& target, const std::string& role, bool replace) const {
  const auto clash = byKey_.find(Identity(target));
  // The plan's own entry for TARGET (a writer checking again what it planned) is no clash.
  if (clash != byKey_.end() &&
      !(entries_[clash->second].path == target && entries_[clash->second].role == role))
    RefuseSame(target, role, entries_[clash->second].path, entries_[clash->second].role);
  CheckTarget(target, replace);
}

void WritePlan::Input(const std::string& path) { Add(Entry{path, "", Identity(path), false}); }

void WritePlan::File(const std::string& target, const std::string& role, bool replace) {
  Add(Entry{target, role, Identity(target), replace});
  CheckTarget(target, replace);
}

void WritePlan::Reserve(const std::string& target, const std::string& role) {
  Add(Entry{target, role, Identity(target), false});
}

void WritePlan::Folder(const std::string& target, const std::string& role) {
  Add(Entry{target, role, Identity(target), false});
  if (LinkOrFileExists(target))
    throw UsageError(role + " " + Quoted(target) +
                     " exists: give the name of a folder that does not exist yet");
  CheckFolderOf(target);
}

void WritePlan::Write(const std::string& target, std::string_view bytes) const {
  const auto it = byPath_.find(target);
  if (it == byPath_.end())
    throw std::logic_error("write of " + Quoted(target) + ", which was never planned");
  WriteBytes(bytes, target, entries_[it->second].replace);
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
