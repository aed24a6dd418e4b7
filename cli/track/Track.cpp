// The tracker's public side: OpenCV's KCF or CSRT on a working-size frame, stepped by the state
// in TrackState.h (the checks that tell a lost subject, the search that finds it again or
// bridges the frames between, the cuts); the working frames, faces and default boxes. The run
// of a whole track is TrackRun.cpp; frames come from TrackSources.cpp.
#include "cli/track/Track.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/video/tracking.hpp>

#include "cli/files/Errors.h"
#include "cli/module/Keys.h"
#include "cli/track/TrackState.h"
#include "cli/track/WorkFrame.h"

namespace ovalith::track {

// A 1440x1080 layer with pixel aspect 4/3 is seen as 1920x1080; at workSize 640 it becomes
// 640x360, with fx 0.444 and fy 0.333. A picture already smaller than workSize is not enlarged.
// The factors come from the rounded sizes, so that layer edges land exactly on the working frame's
// edges.
Scale ScaleFor(const Layer& l, int workSize) {
  const double shownW = l.width * l.pixelAspect, shownH = l.height;
  const double s = std::min(1.0, workSize / std::max(shownW, shownH));
  Scale sc;
  sc.w = std::max(1, static_cast<int>(std::lround(shownW * s)));
  sc.h = std::max(1, static_cast<int>(std::lround(shownH * s)));
  sc.fx = static_cast<double>(sc.w) / l.width;
  sc.fy = static_cast<double>(sc.h) / l.height;
  return sc;
}

// FRAME as 8-bit BGR at the working size.
cv::Mat WorkFrame(const Image& frame, const Scale& sc) {
  int type = CV_8UC4;
  double toByte = 1;
  if (frame.depth == Depth::U16) type = CV_16UC4, toByte = 255.0 / 65535.0;
  if (frame.depth == Depth::F32) type = CV_32FC4, toByte = 255.0;
  // This wraps the image's bytes without copying them, which needs tightly packed rows of four
  // channels. The const_cast only satisfies cv::Mat's constructor; the pixels are read, not
  // written.
  const cv::Mat whole(frame.height, frame.width, type,
                      const_cast<unsigned char*>(frame.bytes.data()));
  cv::Mat small, bgr;
  // The target size is fixed rather than a ratio, so a frame handed over already reduced ends at
  // the same working size as a full one. Reducing first averages at the source's depth and leaves
  // fewer pixels to convert.
  cv::resize(whole, small, cv::Size(sc.w, sc.h), 0, 0, cv::INTER_AREA);
  // The conversion saturates: float values above 1 end at 255 rather than wrapping.
  if (type != CV_8UC4) small.convertTo(small, CV_8UC4, toByte);
  cv::cvtColor(small, bgr, cv::COLOR_RGBA2BGR);
  return bgr;
}

std::optional<Method> ParseMethod(const std::string& word) {
  const std::string w = Lower(word);
  if (w == "csrt") return Method::Csrt;
  if (w == "kcf") return Method::Kcf;
  return std::nullopt;
}

// These are words ParseMethod accepts; Step also puts them in its message when the tracker fails.
const char* MethodName(Method m) { return m == Method::Kcf ? "kcf" : "csrt"; }

const char* StatusName(Status s) {
  return s == Status::Tracked ? "tracked" : s == Status::Bridged ? "bridged" : "lost";
}

Tracker::Tracker(const TrackOptions& options, const Layer& layer) : s_(std::make_unique<State>()) {
  s_->options = options;
  s_->layer = layer;
  // The scale is fixed for the tracker's life, so boxes and patches from different frames share
  // the same coordinates.
  s_->sc = ScaleFor(layer, options.workSize);
}
// Defined here because unique_ptr can delete State only where the type is complete.
Tracker::~Tracker() = default;

void Tracker::Start(const Image& frame, const Box& box) {
  why_.clear();
  s_->Begin(WorkFrame(frame, s_->sc), box);
}

Position Tracker::Follow(const Image& frame) {
  if (!s_->tracker) throw std::logic_error("Tracker::Follow before Start");
  return s_->Step(WorkFrame(frame, s_->sc), why_);
}

std::optional<Position> Tracker::Next(const Image& frame) {
  const Position p = Follow(frame);
  if (p.status != Status::Tracked) return std::nullopt;
  return p;
}

int Tracker::bridged() const { return s_->bridgedCount; }

std::optional<Box> FindLargestFace(const Image& frame, const Layer& layer) {
  static const std::string path = OVALITH_FACE_CASCADE;
  cv::CascadeClassifier cascade;
  if (!cascade.load(path))
    throw RunError("cannot load the face detector '" + path +
                   "': install Debian's opencv-data (scripts/install-deps.sh)");
  // Faces are small in a wide shot: the detector gets more pixels than the tracker.
  const Scale sc = ScaleFor(layer, 1280);
  // The cascade works on brightness alone; equalising the histogram lets dark or low-contrast
  // frames use the full range.
  cv::Mat grey;
  cv::cvtColor(WorkFrame(frame, sc), grey, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(grey, grey);
  std::vector<cv::Rect> found;
  std::vector<int> votes;  // neighbouring detections merged into each
  // The search window grows by a tenth per pass, a face needs at least 3 agreeing detections, and
  // faces under 20 working pixels are ignored; on a 3840-wide layer that is 60 layer pixels.
  cascade.detectMultiScale(grey, found, votes, 1.1, 3, 0, cv::Size(20, 20));
  if (found.empty()) return std::nullopt;
  // A large patch of crowd or texture can pass as a face with a few votes; a real face gathers
  // many. The largest of the faces with at least half the votes of the surest one is taken.
  const int surest = *std::max_element(votes.begin(), votes.end());
  // If the surest face has 40 votes, a larger one with 12 is passed over and one with 20 still
  // counts. The surest itself always qualifies, so the optional is set after the loop.
  std::optional<cv::Rect> largest;
  for (size_t i = 0; i < found.size(); ++i)
    if (votes[i] * 2 >= surest && (!largest || found[i].area() > largest->area()))
      largest = found[i];
  const cv::Rect f = *largest;
  Box b;
  b.x = (f.x + f.width / 2.0) / sc.fx, b.y = (f.y + f.height / 2.0) / sc.fy;
  b.w = f.width / sc.fx, b.h = f.height / sc.fy;
  return b;
}

// For 1440x1080 with pixel aspect 4/3 the shorter side seen is 1080, so the side is 180 and the
// box 135x180 layer pixels, which looks square.
Box DefaultBox(const Layer& layer, double x, double y) {
  const double side =
      std::min(layer.width * layer.pixelAspect, static_cast<double>(layer.height)) / 6;
  return Box{x, y, side / layer.pixelAspect, side};
}

}  // namespace ovalith::track
