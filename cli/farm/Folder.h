// A job folder reached through one descriptor: the folder is opened once without following a
// link, and every file and folder inside it is made or read relative to that descriptor, also
// without following links, so a name planted in it (a symlink, a file that was not there) is
// never written through.
#pragma once

#include <cstddef>
#include <string>

namespace ovalith::farm {

class Folder {
 public:
  // Makes DIR (its parent must exist) and opens it. UsageError when DIR exists already, in
  // whatever form (a folder, a file, a link, a dangling link).
  static Folder Create(const std::string& dir);
  // Opens the existing folder DIR, which must not be a link. With OWNED, it must belong to the
  // user running this and be writable by nobody else. GIVEN names it in the messages.
  static Folder Open(const std::string& dir, const std::string& given, bool owned);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  ~Folder();

  const std::string& path() const { return dir_; }

  // A new folder inside (failing when NAME exists).
  void MakeFolder(const std::string& name);
  // NAME's whole text, written through a temporary beside it and renamed onto it: replacing
  // what is there with REPLACE, else failing when NAME exists. RunError naming the file (and a
  // full disk as such) on failure.
  void Write(const std::string& name, const std::string& text, bool executable, bool replace);
  // NAME's text, at most LIMIT bytes. NAME must be a regular file, no link; with OWNED, it must
  // belong to the user and be writable by nobody else. UsageError otherwise (RunError when it
  // exists but cannot be read).
  std::string Read(const std::string& name, std::size_t limit, bool owned) const;
  // Whether NAME exists inside (a link counts, followed or not).
  bool Has(const std::string& name) const;

 private:
  Folder(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  std::string dir_;
  int fd_ = -1;
};

// What the system said of ERR, a full disk named as such.
std::string WriteFailure(int err);

}  // namespace ovalith::farm
