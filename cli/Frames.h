// Frame-number patterns in file names: a run of '#' ("shot.####.exr", one digit per '#',
// zero-padded) or a printf field ("shot.%04d.exr", "shot.%d.exr"). A path holds at most one.
#pragma once

#include <string>

namespace ovalith {

class FramePattern {
 public:
  // UsageError for a path with more than one pattern or a malformed printf field.
  explicit FramePattern(const std::string& path);

  bool IsSequence() const { return isSequence_; }
  // The path of one frame; for a plain path, the path itself.
  std::string Path(int frame) const;

 private:
  std::string prefix_, suffix_;
  int width_ = 0;
  bool isSequence_ = false;
};

struct FrameRange {
  int first = 0;
  int last = 0;
  int Count() const { return last - first + 1; }
};
// "A-B" or "A", with 0 <= A <= B; UsageError otherwise.
FrameRange ParseFrameRange(const std::string& text);

}  // namespace ovalith
