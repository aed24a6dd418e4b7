/*
 * Cuts a path once around its frame-number field, so that Path() only joins prefix, padded digits
 * and suffix, and separately parses the --frames text into an inclusive range.
 */
#include "Frames.h"

#include <cctype>
#include <charconv>
#include <regex>

#include "Errors.h"

namespace ovalith {

FramePattern::FramePattern(const std::string& path) {
  static const std::regex field(R"(#+|%(0?[0-9]*)d)");
  auto it = std::sregex_iterator(path.begin(), path.end(), field);
  const auto end = std::sregex_iterator();
  if (it == end) {
    prefix_ = path;
    return;
  }
  const std::smatch m = *it;
  if (std::next(it) != end)
    throw UsageError("'" + path + "' holds more than one frame-number pattern: keep one (#### or %04d)");
  isSequence_ = true;
  prefix_ = m.prefix();
  suffix_ = m.suffix();
  const std::string s = m.str();
  // A run of '#' is as wide as it is long. For a printf field the captured digits count: "04"
  // gives 4, and a bare %d gives 0, which means no padding.
  width_ = s[0] == '#' ? static_cast<int>(s.size())
                       : (m[1].length() ? std::stoi(m[1].str()) : 0);
  if (width_ > 10) throw UsageError("'" + path + "': a frame number has at most 10 digits");
}

std::string FramePattern::Path(int frame) const {
  if (!isSequence_) return prefix_;
  std::string digits = std::to_string(frame);
  // Pads but does not cut: width 4 turns 7 into 0007 and leaves 12345 whole.
  if (static_cast<int>(digits.size()) < width_)
    digits.insert(0, static_cast<size_t>(width_) - digits.size(), '0');
  return prefix_ + digits + suffix_;
}

FrameRange ParseFrameRange(const std::string& text) {
  const auto number = [&](std::string_view s, int& out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out >= 0;
  };
  FrameRange r;
  const size_t dash = text.find('-');
  const std::string_view t(text);
  // Without a dash the comma expression copies first into last, so "7" means 7-7. A leading dash
  // leaves the first half empty, which number() refuses.
  const bool ok = dash == std::string::npos
                      ? number(t, r.first) && ((r.last = r.first), true)
                      : number(t.substr(0, dash), r.first) && number(t.substr(dash + 1), r.last);
  if (!ok || r.last < r.first)
    throw UsageError("--frames " + text + ": expected FIRST-LAST with 0 <= FIRST <= LAST, e.g. --frames 1-48");
  return r;
}

}  // namespace ovalith
