// Frame-number patterns in file names: a run of '#' ("shot.####.exr", one digit per '#',
// zero-padded) or a printf field ("shot.%04d.exr", "shot.%d.exr"). A path holds at most one.
#pragma once

#include <optional>
#include <string>

namespace ovalith {

class FramePattern {
 public:
  // UsageError for a path with more than one pattern or a malformed printf field.
  explicit FramePattern(const std::string& path);

  bool IsSequence() const { return isSequence_; }
  // The path of one frame; for a plain path, the path itself.
  std::string Path(long long frame) const;
  // The frame whose path is PATH, spelt as Path spells it; none for any other name.
  std::optional<long long> FrameOf(const std::string& path) const;
  // What comes before and after the frame number (the whole path for a plain one).
  const std::string& Prefix() const { return prefix_; }
  const std::string& Suffix() const { return suffix_; }

 private:
  std::string prefix_, suffix_;
  int width_ = 0;
  bool isSequence_ = false;
};

// Frame numbers run from 0 to kMaxFrameNumber, and one range holds at most kMaxFrameCount
// frames: enough for any shot, small enough that counting can never overflow.
inline constexpr long long kMaxFrameNumber = 999999999;
inline constexpr long long kMaxFrameCount = 1000000;

struct FrameRange {
  long long first = 0;
  long long last = 0;
  long long Count() const { return last - first + 1; }
};
// "A-B" or "A", with 0 <= A <= B <= kMaxFrameNumber and at most kMaxFrameCount frames;
// UsageError otherwise.
FrameRange ParseFrameRange(const std::string& text);

}  // namespace ovalith
