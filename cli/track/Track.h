// Following a patch of the picture from frame to frame with OpenCV's trackers, and finding a
// face to start from.
//
// Frames are handed over as the command's RGBA Images of the layer, at its full size or reduced
// to any size of the same picture (a clip is read reduced, see OpenClip). Each is reduced
// to a working size (square pixels, the longer side at most TrackOptions::workSize) for speed,
// and positions come back in layer pixels: the pixel aspect is undone, so that a layer with
// pixels twice as wide as tall tracks as the picture is seen and keys in its own pixels.
//
// Two ways in:
// - Tracker takes frames one at a time: Start() on the first with the box to follow, then
//   Next() on each following frame (forward or backward, as the caller hands them) until it
//   says the track is lost. This is what an interactive caller (a viewer's "track from here")
//   drives from its own frames.
// - TrackClip() runs a Tracker over a clip or a numbered sequence (FrameSource), forward to the
//   last frame and, when asked, backward to the first, calling back once per frame; memory
//   stays within a few frames (backward runs read the source in chunks of bounded size, a
//   clip's from the key frame before each chunk).
//
// A track is lost when the tracker itself reports failure, when the box's centre leaves the
// picture, or when the patch under the box stops looking like the one under it on the last good
// frame (normalised cross-correlation of the grey patches below TrackOptions::minSimilarity):
// a patch covered by another, or one that left, makes the tracker latch onto whatever is there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/files/Errors.h"
#include "cli/image/Images.h"

namespace ovalith::track {

enum class Method { Csrt, Kcf };
// "csrt", "kcf"; none for any other word.
std::optional<Method> ParseMethod(const std::string& word);
const char* MethodName(Method m);

struct TrackOptions {
  Method method = Method::Csrt;
  int workSize = 640;          // the working frame's longer side, in square pixels
  double minSimilarity = 0.5;  // below it, the patch is taken for lost
};

// The layer's full size and pixel aspect (a pixel's width over its height).
struct Layer {
  int width = 0, height = 0;
  double pixelAspect = 1;
};

// A box in layer pixels: its centre and size.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

struct Position {
  long long frame = 0;
  double x = 0, y = 0;  // the box's centre, layer pixels
  double scale = 1;     // the box's size against the starting box
  double similarity = 1;
  bool held = false;  // the track was lost before: the last good position, held
};

// The smallest patch followed, in working pixels, each way.
constexpr int kMinBoxSide = 8;

// Start()'s refusal of a box too small to hold a patch to follow at the working size: a usage
// error (the box is the caller's choice). MIN_W x MIN_H is the smallest box that can be followed
// on the layer, in layer pixels; above the layer's own size when the layer is too small to track
// at all.
struct BoxTooSmall : UsageError {
  BoxTooSmall(const std::string& what, double minW, double minH)
      : UsageError(what), minW(minW), minH(minH) {}
  double minW, minH;
};

class Tracker {
 public:
  Tracker(const TrackOptions& options, const Layer& layer);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts on FRAME (an Image of the layer) with BOX. BoxTooSmall when the box is too small to
  // hold a patch to follow at the working size.
  void Start(const Image& frame, const Box& box);
  // The box on the next frame, or none when the track is lost there.
  std::optional<Position> Next(const Image& frame);
  // Why the last Next() came back empty ("the tracker lost it", "the patch changed").
  const std::string& whyLost() const { return why_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::string why_;
  friend struct Driver;  // TrackClip keeps working frames for its backward runs
};

// The largest frontal face in FRAME (OpenCV's Haar cascade from opencv-data), in layer pixels;
// none when no face is found. RunError when the cascade cannot be loaded.
std::optional<Box> FindLargestFace(const Image& frame, const Layer& layer);

// Frames of a clip or a sequence, read forward from a given frame.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Layer layer() const = 0;
  virtual long long first() const = 0;  // frame numbers: a clip's indices, a sequence's own
  virtual long long last() const = 0;   // may be an estimate for a clip until read to the end
  // Calls EACH with every frame from FROM to TO in order (each Image is only valid during the
  // call); EACH returns false to stop. Returns the last frame number handed over, or FROM - 1.
  // A clip of constant rate starts by seeking, so a late FROM costs a group of pictures.
  virtual long long Read(long long from, long long to,
                         const std::function<bool(long long, const Image&)>& each) = 0;
};

// A clip through FFmpeg (cli/video), its frames handed over reduced to 1280 square pixels on
// the longer side; or a sequence FRAME-PATTERN with its range, at full size. PAR overrides
// the pixel aspect when above 0. RunError for a file that cannot be read.
std::unique_ptr<FrameSource> OpenClip(const std::string& path, unsigned threads, double par);
std::unique_ptr<FrameSource> OpenSequence(const std::string& pattern, long long first,
                                          long long last, double par);

struct TrackRequest {
  Box start;               // on frame `at`; w, h <= 0 take the default box
  bool face = false;       // start on the largest face of frame `at` instead
  long long at = 0;        // the starting frame
  long long first = 0;     // the range tracked (within the source's)
  long long last = -1;     // -1: to the source's end
  bool backward = false;   // also from `at` back to `first`
  bool keepGoing = false;  // hold the last position after a loss and go on
  TrackOptions options;
};

struct TrackResult {
  std::vector<Position> path;       // in frame order; held positions marked
  Box start;                        // the box followed, as started
  std::optional<long long> lostAt;  // the first frame where the track was lost (a side's)
  std::optional<long long> lostBackAt;
  std::string why;
};

// The default box for a layer: a square of a sixth of the picture's shorter side (in square
// pixels), in layer pixels.
Box DefaultBox(const Layer& layer, double x, double y);

// Runs REQUEST over SOURCE. PROGRESS is called after each frame with the frames done and the
// frames expected. Without keepGoing the path stops at the last good frame of each side.
// RunError for no face found; UsageError for a start outside the layer or a box larger than it.
TrackResult TrackClip(FrameSource& source, const TrackRequest& request,
                      const std::function<void(long long done, long long total)>& progress = {});

}  // namespace ovalith::track
