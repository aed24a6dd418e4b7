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
// The subject is then searched for on the following frames (the last good patch matched within
// a window that starts around where its motion takes it and grows each frame) and the tracker
// starts again where it is found; a cut (the whole picture changes) ends the track, or starts a
// search of the whole picture. See TrackOptions for the rule's knobs.
//
// When the camera is still (the picture as a whole does not shift, and what moves is a small
// part of it) a background model (OpenCV's MOG2, learnt from the frames seen, a few before the
// start included) tells what moves, and for a subject seen moving it decides instead of the
// patch's likeness: (a) the subject is lost when the box slides off what moves (onto a post, a
// sign, the ground); a patch that changed while the box stays on what moves, within half a
// box of where the motion takes it and in the subject's colours (those of what moves in the
// box, averaged), is the subject partly covered and followed on; (b) the search carries the
// motion on at its speed (walkers walk on behind what covers them) and looks between where the
// subject was lost and where its motion takes it, within a reach that grows with its speed (a
// quarter of the distance covered); (c) it is found again where the last good patch matches
// (at three quarters of the --refind correlation) on what moves, the best match weighed by its
// distance from that path, in colours at least half alike, in step with its motion (or
// slower) on two frames running: a passer-by alike going another way, or faster, is not it; a
// walker who stopped or turned back while hidden is found off that path in the first frames
// searched, near where it was lost (within half the distance its motion covers), at the whole
// --refind, walking off from there. A subject that stands still, or of even colour, hardly
// shows in what moves: there the patch rules hold.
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
  // The search after a loss: frames searched before the subject counts as lost (0: no search),
  // how fast the search window grows (boxes per frame searched, on each side, beyond a box at
  // the start), and the found-again rule: the last good patch matches there with a normalised
  // cross-correlation of at least `refind` on two frames running, in step, and the patch found
  // still looks like the first one (minSimilarity).
  int searchFrames = 30;
  double searchGrowth = 0.1;
  double refind = 0.65;
  // A cut: the change of the whole picture from the frame before, as FFmpeg's scene score
  // measures it (select='gt(scene,S)'), above cutScore (0 or less: cuts are not looked for).
  // A cut ends the track, or with acrossCuts the first frames of each later shot are searched,
  // the whole picture, for the subject: faces found (a face's track) or the patch at a few
  // sizes, taken when its colours are alike and it is about where it was at about its size.
  double cutScore = 0.3;
  bool acrossCuts = false;
  // With the camera found still, what moves against the background helps tell a loss from a
  // subject partly covered, and where to find it again (see the top of this file); it
  // switches itself off while the camera moves.
  bool foreground = true;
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

// What a frame's position is:
// - Tracked: the subject was followed (or found again) there;
// - Bridged: the subject was lost and is being searched for: the position carries on with the
//   motion before the loss (held where the loss was a cut). Bridged frames are kept only once the
//   subject is found again; a search that ends without it makes them Lost after all;
// - Lost: the search ended without the subject (or a cut ended the track): the last good
//   position, held.
enum class Status { Tracked, Bridged, Lost };
const char* StatusName(Status s);  // "tracked", "bridged", "lost"

struct Position {
  long long frame = 0;
  double x = 0, y = 0;  // the box's centre, layer pixels
  double scale = 1;     // the box's size against the starting box
  double similarity = 1;
  Status status = Status::Tracked;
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
  // The subject on the next frame (forward or backward, as the caller hands them), with its
  // status. After a loss the following calls search for it (Bridged) until it is found again
  // (Tracked) or the search gives up (Lost, and Lost from then on). The frames bridged since the
  // last good one are bridged(); when the search ends in Lost they were not found again.
  Position Follow(const Image& frame);
  // Follow() for a caller that stops at the first loss: the position when tracked, else none.
  std::optional<Position> Next(const Image& frame);
  // Why the subject was lost on the last frame not tracked ("the tracker lost it", "the patch
  // changed", "a cut ..."), kept while it is searched for; a loss at a cut begins with kCut.
  const std::string& whyLost() const { return why_; }
  static constexpr const char* kCut = "a cut";
  // Frames bridged in the current (or the last) search.
  int bridged() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::string why_;
  friend struct Driver;  // TrackClip keeps working frames for its backward runs
  friend struct Side;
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
  std::vector<Position> path;       // in frame order, each with its status
  Box start;                        // the box followed, as started
  std::optional<long long> lostAt;  // the first frame where the track was lost (a side's)
  std::optional<long long> lostBackAt;
  std::string why;
  // Runs of frames bridged and found again after them, first to last in frame order. Their
  // positions carry on the motion before the loss, corrected linearly to meet the subject
  // where it was found.
  std::vector<std::pair<long long, long long>> bridged;
  std::vector<long long> cuts;  // frames that begin a new shot, where the track met one
};

// The default box for a layer: a square of a sixth of the picture's shorter side (in square
// pixels), in layer pixels.
Box DefaultBox(const Layer& layer, double x, double y);

// Runs REQUEST over SOURCE. PROGRESS is called after each frame with the frames done and the
// frames expected. Without keepGoing the path stops at the last good frame of each side (frames
// bridged and found again are kept); with it, the frames after a loss hold the last good
// position, marked Lost. The path never goes past the source's last frame.
// RunError for no face found; UsageError for a start outside the layer or a box larger than it.
TrackResult TrackClip(FrameSource& source, const TrackRequest& request,
                      const std::function<void(long long done, long long total)>& progress = {});

}  // namespace ovalith::track
