// The two ways a command fails, and the exit codes they map to, the same in every command:
// a usage error (2) is something wrong on the command line (an unknown option or key, a bad
// value, an output extension that names no format, an existing output without -y); a run
// error (1) is a file that is missing, damaged, unsupported or cannot be written (a preset
// with an error inside, a missing output folder, a full disk), or a render the module refused.
// Messages name the file or key and say what to do; main() prints them to stderr.
#pragma once

#include <stdexcept>
#include <string>

namespace ovalith {

constexpr int kExitOk = 0;
constexpr int kExitRunError = 1;
constexpr int kExitUsage = 2;

struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// TEXT (a path, a name) as messages quote it: 'TEXT'.
inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

struct RunError : std::runtime_error {
  explicit RunError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace ovalith
