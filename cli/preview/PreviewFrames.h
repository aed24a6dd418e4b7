// The frames behind a preview of a clip or an image sequence: the picture of any one frame,
// fetched when the timeline moves to it.
//
// A sequence reads file N. A clip keeps its decoder open: a frame a little ahead of the last
// one decoded is reached by decoding on (playing, stepping forward), any other by seeking to
// the key frame at or before it and decoding from there, so a frame late in a long clip costs
// one group of pictures, never the clip up to it. The frames decoded last are kept (decoded,
// not converted), so stepping back or scrubbing to and fro decodes nothing again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/files/FramePattern.h"
#include "cli/image/Images.h"

namespace ovalith {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Frame N at full resolution and DEPTH. RunError when it cannot be read.
  virtual Image Frame(long long n, Depth depth) = 0;
};

// The file frame numbers FIRST..LAST of PATTERN; every frame must have the first one's size.
class SequenceFrames : public FrameSource {
 public:
  SequenceFrames(const std::string& pattern, int width, int height, std::uint64_t maxPixels);
  Image Frame(long long n, Depth depth) override;

 private:
  FramePattern pattern_;
  int width_, height_;
  std::uint64_t maxPixels_;
};

// Frames of a clip by their 0-based index in presentation order.
class ClipFrames : public FrameSource {
 public:
  // RunError when the clip cannot be opened.
  ClipFrames(const std::string& path, unsigned threads, std::uint64_t maxPixels);
  ~ClipFrames() override;
  Image Frame(long long n, Depth depth) override;

  int width() const;
  int height() const;
  long long frames() const;  // the clip's, as declared or estimated
  int rateNum() const;
  int rateDen() const;
  bool hasAlpha() const;
  Depth depth() const;             // of the decoded samples
  double pixelAspect() const;      // 1 when the clip says nothing
  std::string colorSpace() const;  // from the transfer characteristic; "" when unknown

  // Frames decoded since the clip was opened, and seeks made (for tests and benchmarks).
  long long decodedCount() const { return decodedTotal_; }
  long long seekCount() const { return seeks_; }

 private:
  struct Impl;
  // Moves to the key frame at or before EARLY seconds ahead of frame N; false when the clip
  // cannot seek and reading starts from its first frame instead.
  bool SeekBefore(long long n, double early);
  std::unique_ptr<Impl> impl_;
  long long decodedTotal_ = 0, seeks_ = 0;
};

}  // namespace ovalith
