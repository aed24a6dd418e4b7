/*
 * Reads a user's file under a size limit and parses JSON text strictly. ReadBoundedFile opens the
 * path once, then judges and reads that same descriptor, so the checks hold for the bytes
 * returned. ParseJson goes over its text twice: Checker first follows the parser's events with a
 * stack of open containers and throws on the first fault it meets, and the document is built only
 * after that pass succeeds. Refusals leave as exceptions, never as return values.
 */
#include "cli/files/Json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace ovalith {

std::string ReadBoundedFile(const std::string& path, const char* kind, std::uintmax_t maxBytes) {
  // The article follows the first letter of KIND: "image" gives "an image", "preset" gives "a
  // preset". KIND must not be null.
  const std::string a = std::string(kind[0] == 'a' || kind[0] == 'e' || kind[0] == 'i' ||
                                            kind[0] == 'o' || kind[0] == 'u'
                                        ? "an "
                                        : "a ") +
                        kind;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) throw RunError("'" + path + "' does not exist: check the path");
    throw RunError("'" + path + "' cannot be read (" + std::strerror(errno) +
                   "): check the path and its permissions");
  }
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so a file swapped in under the same name after
  // the open cannot slip past the checks.
  if (::fstat(fd, &st) != 0)
    throw RunError("'" + path + "' cannot be read (" + std::strerror(errno) + ")");
  if (S_ISDIR(st.st_mode))
    throw RunError("'" + path + "' is a folder, not " + a + ": give " + a + " file");
  if (!S_ISREG(st.st_mode))
    throw RunError("'" + path + "' is not a regular file (a device, pipe or socket): give " + a +
                   " file");
  // The limit is worded in whole MiB, rounded down.
  const auto tooLarge = [&] {
    return RunError("'" + path + "' is larger than the " +
                    std::to_string(maxBytes / (1024 * 1024)) + " MiB " + a +
                    " may hold: check that it is the file meant");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) throw tooLarge();
  // The file may grow while it is read: never past the bound.
  std::string text;
  // The size was checked just above, so this reserves no more than maxBytes.
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has failed at nothing: it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw RunError("'" + path + "' cannot be read (" + std::strerror(errno) +
                     "): check the file and its disk");
    if (n == 0) break;
    // Tested before appending, so text never exceeds the bound: with a maxBytes of 100000, a read
    // of 65536 followed by one of 40000 makes 105536 and is refused.
    if (text.size() + static_cast<size_t>(n) > maxBytes) throw tooLarge();
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

namespace {

using json = nlohmann::json;

// A first pass over the text that builds nothing: keys checked, depth bounded, syntax errors
// caught. (nlohmann's parser callback would do the same while building, but its DOM builder
// rescans the enclosing array after every object that ends: quadratic in a long list of keys.)
class Checker : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to NAME, which must outlive the checker.
  Checker(const std::string& name, int maxDepth) : name_(name), maxDepth_(maxDepth) {}

  // Scalars matter only as array elements to be counted; returning true tells the parser to go on.
  bool null() override { return Element(); }
  bool boolean(bool) override { return Element(); }
  bool number_integer(number_integer_t) override { return Element(); }
  bool number_unsigned(number_unsigned_t) override { return Element(); }
  bool number_float(number_float_t, const string_t&) override { return Element(); }
  bool string(string_t&) override { return Element(); }
  bool binary(binary_t&) override { return Element(); }
  bool start_object(std::size_t) override { return Start(true); }
  bool start_array(std::size_t) override { return Start(false); }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }
  // The parser reports a key only inside an object, so open_ is not empty here. The key is stored
  // before the duplicate test so that Path can name it, and it stays until the next key so that
  // errors deeper in its value are placed under it.
  bool key(string_t& k) override {
    Open& o = open_.back();
    o.key = k;
    if (!o.keys.insert(k).second) {
      const std::string where = Path(open_.size());
      throw JsonError(JsonError::Kind::DuplicateKey, where,
                      name_ + ": the key '" + where +
                          "' appears twice in one object; keep the one meant and remove the "
                          "other");
    }
    return true;
  }
  // Throws instead of returning false, which is why ParseJson need not look at the result of
  // sax_parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw JsonError(JsonError::Kind::Syntax, "",
                    name_ + " is not valid JSON (" + e.what() + "); fix the file");
  }

 private:
  struct Open {
    bool object;
    std::set<std::string> keys;
    std::string key;  // the member being read, of an object
    // Starts at -1 so that the first element, counted as it begins, becomes 0.
    long index = -1;  // the element being read, of an array
  };

  // Joins the outermost LEVELS containers into a path. In {"width": [1, 2, {"frame": 1, "frame":
  // 2}]} the stack at the second "frame" is key "width", index 2, key "frame", which gives
  // "width[2].frame".
  std::string Path(size_t levels) const {
    std::string p;
    for (size_t i = 0; i < levels && i < open_.size(); ++i) {
      const Open& o = open_[i];
      if (o.object)
        p += (p.empty() ? "" : ".") + o.key;
      else if (o.index >= 0)
        p += "[" + std::to_string(o.index) + "]";
    }
    return p;
  }
  // Moves the enclosing array on to its next element. Members of an object are placed by their key
  // instead, and the top-level value has no container.
  bool Element() {
    if (!open_.empty() && !open_.back().object) ++open_.back().index;
    return true;
  }
  bool Start(bool object) {
    // Counted in the parent before the push, while the parent is still the back of open_.
    Element();
    // open_ does not hold the new container yet: with maxDepth 2, the third bracket of "[[[" finds
    // two open and is refused. Path(1) names just the top-level member or element, which keeps the
    // message short.
    if (static_cast<int>(open_.size()) >= maxDepth_)
      throw JsonError(JsonError::Kind::TooDeep, Path(1),
                      name_ + ": the value of '" + Path(1) + "' is nested more than " +
                          std::to_string(maxDepth_) + " levels deep");
    open_.push_back({object, {}, {}, -1});
    return true;
  }
  // The parser reports an end only for a container it has started, so there is one to pop.
  bool End() {
    open_.pop_back();
    return true;
  }

  const std::string& name_;
  const int maxDepth_;
  std::vector<Open> open_;
};

}  // namespace

// The first pass must stay ahead of the parse: json::parse alone would accept duplicate keys and
// set no depth limit.
nlohmann::json ParseJson(std::string_view text, const std::string& name, int maxDepth) {
  Checker checker(name, maxDepth);
  json::sax_parse(text.begin(), text.end(), &checker);
  // Checked: the text parses, to a document no deeper than the bound.
  return json::parse(text.begin(), text.end());
}

}  // namespace ovalith
