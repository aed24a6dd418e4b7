// One scratch file per fuzzing process, for targets whose code under test opens a path: it is
// rewritten with every input and removed when the process ends. FAIL reports what went wrong
// in the target's own way and does not return.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

class Scratch {
 public:
  using Fail = void (*)(const std::string&);

  // SUFFIX (".png", ".mov") is kept at the end of the name, as some readers look at it.
  Scratch(const std::string& prefix, const std::string& suffix, Fail fail) : fail_(fail) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "-XXXXXX" + suffix;
    const int fd = mkstemps(path_.data(), static_cast<int>(suffix.size()));
    if (fd < 0) fail_("cannot create a scratch file under " + path_);
    close(fd);
  }
  ~Scratch() { unlink(path_.c_str()); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }

  void Write(const std::uint8_t* data, std::size_t size) const {
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) fail_("cannot open the scratch file " + path_);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) fail_("cannot write the scratch file " + path_);
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }

 private:
  Fail fail_;
  std::string path_;
};
