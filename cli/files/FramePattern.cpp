/*
 * Splits a path around its single frame-number field into a prefix, a suffix and a minimum digit
 * width, then converts both ways between frame numbers and paths. The constructor does the
 * splitting through FindField; Path joins the parts again, and FrameOf checks its own parse by
 * calling Path. ParseFrameRange is independent of the class and reads the --frames argument. Bad
 * input from the command line becomes a UsageError.
 */
#include "cli/files/FramePattern.h"

#include <cctype>
#include <charconv>

#include "cli/files/Errors.h"

namespace ovalith {

namespace {

// The next frame field at or after FROM: its start, its length and its digit count.
struct Field {
  size_t at = std::string::npos, length = 0;
  int width = 0;
};

// A '%' not followed by optional digits and a 'd' is ordinary text, and the scan goes on.
// MALFORMED is only ever set, so one flag can serve several calls.
Field FindField(const std::string& path, size_t from, bool& malformed) {
  for (size_t i = from; i < path.size(); ++i) {
    if (path[i] == '#') {
      size_t j = i;
      while (j < path.size() && path[j] == '#') ++j;
      return {i, j - i, static_cast<int>(j - i)};
    }
    if (path[i] == '%') {
      size_t j = i + 1;
      while (j < path.size() && std::isdigit(static_cast<unsigned char>(path[j]))) ++j;
      if (j < path.size() && path[j] == 'd') {
        const std::string digits = path.substr(i + 1, j - i - 1);
        // Setting the flag for more than three digits also keeps std::stoi from reading a number
        // too large for int.
        if (digits.size() > 3) malformed = true;
        return {i, j + 1 - i, digits.empty() || malformed ? 0 : std::stoi(digits)};
      }
    }
  }
  return {};
}

}  // namespace

FramePattern::FramePattern(const std::string& path) {
  bool malformed = false;
  const Field f = FindField(path, 0, malformed);
  if (f.at == std::string::npos) {
    prefix_ = path;
    return;
  }
  // Searching from just past the first field keeps it from being found twice.
  if (FindField(path, f.at + f.length, malformed).at != std::string::npos)
    throw UsageError(Quoted(path) +
                     " holds more than one frame-number pattern: keep one (#### or %04d)");
  if (malformed || f.width > 10)
    throw UsageError(Quoted(path) + ": a frame number has at most 10 digits");
  isSequence_ = true;
  // "shot.####.exr" has its field at 5 with length 4, leaving "shot." and ".exr" with width 4.
  prefix_ = path.substr(0, f.at);
  suffix_ = path.substr(f.at + f.length);
  width_ = f.width;
}

std::string FramePattern::Path(long long frame) const {
  if (!isSequence_) return prefix_;
  std::string digits = std::to_string(frame);
  // Width is a minimum: with 4, frame 7 becomes 0007, while 12345 is written in full.
  if (static_cast<int>(digits.size()) < width_)
    digits.insert(0, static_cast<size_t>(width_) - digits.size(), '0');
  return prefix_ + digits + suffix_;
}

std::optional<long long> FramePattern::FrameOf(const std::string& path) const {
  // The size test demands at least one character between prefix and suffix, and keeps the two from
  // overlapping in a short name.
  if (!isSequence_ || path.size() <= prefix_.size() + suffix_.size() ||
      path.compare(0, prefix_.size(), prefix_) != 0 ||
      path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
    return std::nullopt;
  const std::string_view digits(path.data() + prefix_.size(),
                                path.size() - prefix_.size() - suffix_.size());
  long long frame = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), frame);
  // Rebuilding the path rejects other spellings: with width 4, "00012" parses as 12, but Path
  // writes "0012".
  if (ec != std::errc() || p != digits.data() + digits.size() || frame < 0 || Path(frame) != path)
    return std::nullopt;
  return frame;
}

FrameRange ParseFrameRange(const std::string& text) {
  const auto number = [&](std::string_view s, long long& out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out >= 0 &&
           out <= kMaxFrameNumber;
  };
  FrameRange r;
  const size_t dash = text.find('-');
  const std::string_view t(text);
  // The first dash splits the text, so "-5" fails on its empty left side and "1-2-3" on the unread
  // "-3". A lone "7" sets both ends to 7.
  const bool ok = dash == std::string::npos
                      ? number(t, r.first) && ((r.last = r.first), true)
                      : number(t.substr(0, dash), r.first) && number(t.substr(dash + 1), r.last);
  if (!ok || r.last < r.first)
    throw UsageError("--frames " + text + ": expected FIRST-LAST with 0 <= FIRST <= LAST <= " +
                     std::to_string(kMaxFrameNumber) + ", e.g. --frames 1-48");
  // Both ends count: "0-999999" is exactly 1000000 frames and passes, "0-1000000" is one too many.
  if (r.Count() > kMaxFrameCount)
    throw UsageError("--frames " + text + ": " + std::to_string(r.Count()) +
                     " frames; one render takes at most " + std::to_string(kMaxFrameCount) +
                     ": split the range");
  return r;
}

}  // namespace ovalith
