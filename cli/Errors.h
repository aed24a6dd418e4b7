// The two ways a command fails, and the exit codes they map to: a usage error (2) is something
// on the command line or in a preset that the user must change; a run error (1) is a file that
// cannot be read or written, or a render the module refused. Messages name the file or key and
// say what to do; main() prints them to stderr.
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

struct RunError : std::runtime_error {
  explicit RunError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace ovalith
