/*
 * Checks the inputs a user names and locates the module and presets that ship with the command.
 * The lookups all start from ExecutableDir, try the installed layout before the build tree, and
 * give an empty result when the executable's folder is unknown. PresetsDir picks one folder, which
 * both ResolvePreset and ShippedPresets then search.
 */
#include "cli/files/Paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/files/Errors.h"

// Relative to the executable's folder; the build tree's are computed by CMake.
#ifndef OVALITH_BUILD_MODULE_FROM_BIN
#define OVALITH_BUILD_MODULE_FROM_BIN "../effect/Ovalith.so"
#endif
#ifndef OVALITH_BUILD_PRESETS_FROM_BIN
#define OVALITH_BUILD_PRESETS_FROM_BIN "../../presets"
#endif

namespace ovalith {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInstalledModule = "../lib/ovalith/Ovalith.so";
constexpr const char* kInstalledPresets = "../share/ovalith/presets";

// Tidies the path as text, without touching the disk: "/opt/x/bin" with
// "../lib/ovalith/Ovalith.so" becomes "/opt/x/lib/ovalith/Ovalith.so".
std::string Join(const std::string& dir, const char* rel) {
  return (fs::path(dir) / rel).lexically_normal().string();
}

}  // namespace

// Uses stat, which follows links and opens nothing, so a pipe cannot block it.
std::uintmax_t CheckRegularFile(const std::string& path, const char* kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw RunError(Quoted(path) + " does not exist: check the path");
    throw RunError(Quoted(path) + " cannot be read (" + std::strerror(errno) +
                   "): check the path and its permissions");
  }
  const std::string give = std::string("give ") + (kind[0] == 'i' ? "an " : "a ") + kind + " file";
  if (S_ISDIR(st.st_mode))
    throw RunError(Quoted(path) + " is a folder, not " + (kind[0] == 'i' ? "an " : "a ") + kind +
                   ": " + give);
  if (!S_ISREG(st.st_mode))
    throw RunError(Quoted(path) + " is not a regular file (a device, pipe or socket): " + give);
  return static_cast<std::uintmax_t>(st.st_size);
}

void CheckPixelCount(const std::string& path, const char* kind, bool frames, std::int64_t width,
                     std::int64_t height, std::uint64_t maxPixels) {
  // Sizes of zero or less pass here without complaint. Testing them first also keeps negative
  // values out of the unsigned product. A count equal to the limit is allowed: 4000x3000 passes at
  // 12000000 and is refused at 11999999.
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= maxPixels)
    return;
  throw RunError(Quoted(path) + " declares " + (frames ? "frames of " : "") +
                 std::to_string(width) + "x" + std::to_string(height) +
                 " pixels, more than the limit of " + std::to_string(maxPixels) +
                 ": raise --max-pixels if the " + kind + " is real and memory allows");
}

std::string ExecutableDir() {
  std::error_code ec;
  // On Linux this link leads to the running executable, whatever the working folder or the name it
  // was started by.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// The paths are not tested for existence; that is left to the caller.
std::vector<std::string> ModuleCandidates() {
  const std::string dir = ExecutableDir();
  if (dir.empty()) return {};
  return {Join(dir, kInstalledModule), Join(dir, OVALITH_BUILD_MODULE_FROM_BIN)};
}

std::string PresetsDir() {
  const std::string dir = ExecutableDir();
  if (dir.empty()) return "";
  for (const char* rel : {kInstalledPresets, OVALITH_BUILD_PRESETS_FROM_BIN}) {
    std::error_code ec;
    const std::string p = Join(dir, rel);
    // With an error code this does not throw: a folder that cannot be examined counts as absent,
    // and the next one is tried.
    if (fs::is_directory(p, ec)) return p;
  }
  return "";
}

std::string ResolvePreset(const std::string& given) {
  std::error_code ec;
  // Anything that exists in the working folder wins over a shipped preset of the same name, and
  // text with a slash is taken as a path and never looked up.
  if (given.empty() || fs::exists(given, ec) || given.find('/') != std::string::npos) return given;
  const std::string dir = PresetsDir();
  if (dir.empty()) return given;
  // "vignette" is found as "vignette.json" at the first try; "vignette.json" fails as
  // "vignette.json.json" and is found at the second.
  for (const std::string& name : {given + ".json", given}) {
    const fs::path p = fs::path(dir) / name;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  // Handed back unchanged, so a later error can show what the user typed.
  return given;
}

std::vector<std::string> ShippedPresets() {
  std::vector<std::string> names;
  const std::string dir = PresetsDir();
  std::error_code ec;
  if (dir.empty()) return names;
  // A folder that cannot be opened sets ec and gives no entries, hence an empty list.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ovalith
