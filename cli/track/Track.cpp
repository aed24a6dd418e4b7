#include "cli/track/Track.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/video/tracking.hpp>
#include <thread>

#include "cli/files/Errors.h"
#include "cli/files/FramePattern.h"
#include "cli/module/Keys.h"
#include "cli/video/VideoFile.h"

extern "C" {
#include <libswscale/swscale.h>
}

#ifndef OVALITH_FACE_CASCADE
#define OVALITH_FACE_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"
#endif

namespace ovalith::track {
namespace {

// The side of the patches compared for similarity: small enough that noise averages out and
// a little blur does not count as a change.
constexpr int kPatchSide = 24;
// The longer side (square pixels) of the frames a clip is read at for tracking.
constexpr int kSourceSize = 1280;
// Frames of the working size kept at once on a backward run.
constexpr size_t kBackwardBytes = 256u << 20;

struct Scale {
  double fx = 1, fy = 1;  // layer pixels to working pixels
  int w = 0, h = 0;       // the working frame
};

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
  const cv::Mat whole(frame.height, frame.width, type,
                      const_cast<unsigned char*>(frame.bytes.data()));
  cv::Mat small, bgr;
  cv::resize(whole, small, cv::Size(sc.w, sc.h), 0, 0, cv::INTER_AREA);
  if (type != CV_8UC4) small.convertTo(small, CV_8UC4, toByte);
  cv::cvtColor(small, bgr, cv::COLOR_RGBA2BGR);
  return bgr;
}

cv::Mat Patch(const cv::Mat& grey, const cv::Rect2d& r) {
  cv::Mat patch, out;
  const cv::Size size(std::max(2, static_cast<int>(std::lround(r.width))),
                      std::max(2, static_cast<int>(std::lround(r.height))));
  cv::getRectSubPix(
      grey, size,
      cv::Point2f(static_cast<float>(r.x + r.width / 2), static_cast<float>(r.y + r.height / 2)),
      patch);
  cv::resize(patch, out, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
  out.convertTo(out, CV_32F);
  return out;
}

// Normalised cross-correlation of two patches of one size; a flat patch against anything is 0.
double Similarity(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar ma, sa, mb, sb;
  cv::meanStdDev(a, ma, sa);
  cv::meanStdDev(b, mb, sb);
  if (sa[0] < 1e-3 || sb[0] < 1e-3) return 0;
  const double cov = cv::mean((a - ma[0]).mul(b - mb[0]))[0];
  return cov / (sa[0] * sb[0]);
}

cv::Ptr<cv::Tracker> MakeTracker(Method m) {
  if (m == Method::Kcf) return cv::TrackerKCF::create();
  return cv::TrackerCSRT::create();
}

}  // namespace

std::optional<Method> ParseMethod(const std::string& word) {
  const std::string w = Lower(word);
  if (w == "csrt") return Method::Csrt;
  if (w == "kcf") return Method::Kcf;
  return std::nullopt;
}

const char* MethodName(Method m) { return m == Method::Kcf ? "kcf" : "csrt"; }

const char* StatusName(Status s) {
  return s == Status::Tracked ? "tracked" : s == Status::Bridged ? "bridged" : "lost";
}

// R with as much again around it: a face's hair and collar with it.
cv::Rect2d Around(const cv::Rect2d& r) {
  return cv::Rect2d(r.x - r.width / 2, r.y - r.height / 2, r.width * 2, r.height * 2);
}

// The colours of BGR within R (hue against saturation, normalised): what tells one subject from
// another across a cut, where its shape and light in the picture change.
cv::Mat Colours(const cv::Mat& bgr, const cv::Rect2d& r) {
  const cv::Rect inside = cv::Rect(r) & cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (inside.width < 2 || inside.height < 2) return cv::Mat();
  cv::Mat hsv, hist;
  cv::cvtColor(bgr(inside), hsv, cv::COLOR_BGR2HSV);
  const int channels[] = {0, 1};
  const int bins[] = {30, 32};
  const float hue[] = {0, 180}, sat[] = {0, 256};
  const float* ranges[] = {hue, sat};
  cv::calcHist(&hsv, 1, channels, cv::Mat(), hist, 2, bins, ranges);
  cv::normalize(hist, hist, 1, 0, cv::NORM_L1);
  return hist;
}

double ColourLikeness(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return 0;
  return cv::compareHist(a, b, cv::HISTCMP_CORREL);
}

// The change of the whole picture from one frame to the next as FFmpeg's scene score has it
// (libavfilter's select): the mean absolute difference of all samples (MAFD), and the score the
// smaller of it and its change from the MAFD before, over 100, within 0..1. A cut scores high
// on both; steady motion has a high MAFD that hardly changes, a flash only lasts a frame.
class SceneScore {
 public:
  double Next(const cv::Mat& bgr) {
    if (prev_.empty() || prev_.size() != bgr.size()) {
      bgr.copyTo(prev_);
      prevMafd_ = 0;
      return 0;
    }
    const double mafd = cv::norm(bgr, prev_, cv::NORM_L1) / static_cast<double>(bgr.total() * 3);
    const double score = std::clamp(std::min(mafd, std::abs(mafd - prevMafd_)) / 100.0, 0.0, 1.0);
    prevMafd_ = mafd;
    bgr.copyTo(prev_);
    return score;
  }

 private:
  cv::Mat prev_;
  double prevMafd_ = 0;
};

struct Tracker::State {
  TrackOptions options;
  Layer layer;
  Scale sc;
  cv::Ptr<cv::Tracker> tracker;
  cv::Mat startPatch, lastPatch;
  double startW = 0, startH = 0;
  cv::Rect2d last;
  cv::Mat lastGrey;      // the last good frame
  cv::Mat lastTemplate;  // the grey picture under the box there, as searched for after a loss
  std::deque<cv::Point2d> recent;  // the box's centre on the last good frames, oldest first
  SceneScore scene;
  // The search after a loss.
  bool searching = false, lost = false, wholePicture = false;
  int age = 0;            // frames searched
  int bridgedCount = 0;   // frames that came back Bridged in this search
  cv::Point2d velocity;   // working pixels per frame, before the loss
  cv::Point2d predicted;  // where the motion puts the centre on the frame searched last
  std::optional<cv::Rect2d> candidate;  // the match on the frame searched before, if any
  double lastScale = 1, lastSimilarity = 1;
  cv::Mat startColours, lastColours;
  bool face = false;  // the subject is a face: across a cut, faces found are the candidates
  std::optional<cv::CascadeClassifier> faces;
  bool cutHere = false;  // the frame stepped to last begins a new shot

  static constexpr size_t kMotionFrames = 5;
  static constexpr double kFade = 0.8;  // of the motion carried on, per frame searched
  // Colours at least this alike (correlation of hue-saturation histograms) are the subject.
  static constexpr double kAcrossLikeness = 0.8;
  static constexpr double kAcrossSize = 1.5;  // and at most this much larger or smaller
  static constexpr int kShotStart = 3;        // frames of a shot searched past a cut

  void Begin(const cv::Mat& work, const Box& b) {
    const cv::Rect2d r((b.x - b.w / 2) * sc.fx, (b.y - b.h / 2) * sc.fy, b.w * sc.fx, b.h * sc.fy);
    const cv::Rect ri(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                      static_cast<int>(std::lround(r.width)),
                      static_cast<int>(std::lround(r.height)));
    if (ri.width < kMinBoxSide || ri.height < kMinBoxSide) {
      // The smallest box that rounds to the minimum, whole layer pixels.
      const double minW = std::ceil((kMinBoxSide - 0.5) / sc.fx);
      const double minH = std::ceil((kMinBoxSide - 0.5) / sc.fy);
      const std::string least = FormatNumber(minW) + "x" + FormatNumber(minH);
      if (minW > layer.width || minH > layer.height)
        throw BoxTooSmall(
            "the layer (" + std::to_string(layer.width) + "x" + std::to_string(layer.height) +
                " pixels) is too small to track: a patch followed needs " + least + " layer pixels",
            minW, minH);
      throw BoxTooSmall("the box " + FormatNumber(b.w) + "x" + FormatNumber(b.h) +
                            " is too small to follow: it takes at least " + least + " layer pixels",
                        minW, minH);
    }
    tracker = MakeTracker(options.method);
    tracker->init(work, ri);
    cv::Mat grey;
    cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    startPatch = Patch(grey, r);
    startColours = Colours(work, Around(r));
    startW = r.width, startH = r.height;
    scene = SceneScore();
    scene.Next(work);
    searching = lost = false;
    recent.clear();
    Good(work, grey, r, startPatch, 1);
  }

  // R on GREY is the subject: the last good frame from now on.
  void Good(const cv::Mat& work, const cv::Mat& grey, const cv::Rect2d& r, const cv::Mat& patch,
            double similarity) {
    lastColours = Colours(work, Around(r));
    lastPatch = patch;
    last = r;
    lastGrey = grey;
    const cv::Rect inside = cv::Rect(r) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (inside.width >= kMinBoxSide && inside.height >= kMinBoxSide)
      lastTemplate = grey(inside).clone();
    recent.emplace_back(r.x + r.width / 2, r.y + r.height / 2);
    if (recent.size() > kMotionFrames) recent.pop_front();
    lastScale = std::sqrt((r.width * r.height) / (startW * startH));
    lastSimilarity = similarity;
  }

  Position At(const cv::Point2d& c, Status status, double similarity) const {
    Position p;
    p.x = c.x / sc.fx, p.y = c.y / sc.fy;
    p.scale = lastScale;
    p.similarity = similarity;
    p.status = status;
    return p;
  }

  Position Held() const {
    return At(recent.empty() ? cv::Point2d(last.x + last.width / 2, last.y + last.height / 2)
                             : recent.back(),
              Status::Lost, 0);
  }

  // OpenCV's KCF reports the box where the subject was a frame before (on a subject that moves
  // steadily it trails by one frame's motion): the last good frame's patch, matched around
  // that box, puts it where the subject is now.
  cv::Rect Refine(const cv::Mat& grey, const cv::Rect& r) const {
    const cv::Rect frame(0, 0, grey.cols, grey.rows);
    const cv::Rect prev = cv::Rect(last) & frame;
    if (prev.width < 8 || prev.height < 8) return r;
    const int dx = prev.x - cvRound(last.x), dy = prev.y - cvRound(last.y);
    // A frame's motion is well within a quarter of the box on anything a tracker can follow.
    const int mx = r.width / 4, my = r.height / 4;
    const cv::Rect window =
        cv::Rect(r.x + dx - mx, r.y + dy - my, prev.width + 2 * mx, prev.height + 2 * my) & frame;
    if (window.width < prev.width || window.height < prev.height) return r;
    cv::Mat score;
    cv::matchTemplate(grey(window), lastGrey(prev), score, cv::TM_CCOEFF_NORMED);
    cv::Point best;
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &best);
    return cv::Rect(window.x + best.x - dx, window.y + best.y - dy, r.width, r.height);
  }

  // The tracker's own step; none (WHY said) when the subject is lost on this frame.
  std::optional<std::pair<cv::Rect2d, double>> Track(const cv::Mat& work, const cv::Mat& grey,
                                                     std::string& why) {
    cv::Rect r;
    if (!tracker->update(work, r)) {
      why = std::string("the ") + MethodName(options.method) + " tracker lost the patch";
      return std::nullopt;
    }
    if (options.method == Method::Kcf) r = Refine(grey, r);
    const double cx = r.x + r.width / 2.0, cy = r.y + r.height / 2.0;
    if (cx < 0 || cy < 0 || cx >= sc.w || cy >= sc.h) {
      why = "the patch left the picture";
      return std::nullopt;
    }
    const cv::Mat patch = Patch(grey, r);
    // Against the last good frame a sudden change shows; against the first a slow one does,
    // with more room, as light and size drift over a shot.
    const double sinceLast = Similarity(patch, lastPatch);
    const double sinceStart = Similarity(patch, startPatch);
    if (sinceLast < options.minSimilarity || sinceStart < options.minSimilarity / 2) {
      const double sim = std::min(sinceLast, sinceStart);
      why = "the patch under the box no longer looks like the one followed (similarity " +
            FormatNumber(std::round(sim * 100) / 100) + ")";
      return std::nullopt;
    }
    return std::make_pair(cv::Rect2d(r), sinceLast);
  }

  void StartSearch(bool whole) {
    searching = true;
    wholePicture = whole;
    age = bridgedCount = 0;
    candidate.reset();
    velocity = recent.size() >= 2 && !whole
                   ? (recent.back() - recent.front()) / static_cast<double>(recent.size() - 1)
                   : cv::Point2d(0, 0);
  }

  // One frame of the search: the box where the last good patch is found again, if it is.
  std::optional<cv::Rect2d> Search(const cv::Mat& grey) {
    ++age;
    const cv::Point2d from = recent.back();
    // The motion fades as the search goes on (a walker stops, turns): it carries the position
    // at most 1 / (1 - kFade) frames' worth of its speed away.
    const double carried = (1 - std::pow(kFade, age)) / (1 - kFade);
    predicted = from + velocity * carried;
    predicted.x = std::clamp(predicted.x, 0.0, sc.w - 1.0);
    predicted.y = std::clamp(predicted.y, 0.0, sc.h - 1.0);
    if (lastTemplate.empty()) return std::nullopt;
    const cv::Rect frame(0, 0, grey.cols, grey.rows);
    const int tw = lastTemplate.cols, th = lastTemplate.rows;
    cv::Rect window = frame;
    if (!wholePicture) {
      const double grow = 1 + options.searchGrowth * age;
      const double hw = tw * (0.5 + grow), hh = th * (0.5 + grow);
      window = cv::Rect(cvRound(predicted.x - hw), cvRound(predicted.y - hh), cvRound(2 * hw),
                        cvRound(2 * hh)) &
               frame;
    }
    if (window.width < tw || window.height < th) return std::nullopt;
    cv::Mat score;
    cv::matchTemplate(grey(window), lastTemplate, score, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::Point at;
    cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
    if (!(best >= options.refind)) {
      candidate.reset();
      return std::nullopt;
    }
    const cv::Rect2d r(window.x + at.x + (tw - last.width) / 2,
                       window.y + at.y + (th - last.height) / 2, last.width, last.height);
    // Found where it looks like the subject as it started, too: not a passer-by of its colour.
    if (Similarity(Patch(grey, r), startPatch) < options.minSimilarity) {
      candidate.reset();
      return std::nullopt;
    }
    // A match that holds on two frames running, in step, is the subject: another passing by
    // matches for a frame, or not where the last one was.
    const std::optional<cv::Rect2d> before = candidate;
    candidate = r;
    const cv::Point2d moved = (r.tl() - before.value_or(r).tl());
    if (!before || cv::norm(moved) > std::max(r.width, r.height) / 4) return std::nullopt;
    return r;
  }

  // Past a cut: the subject most like the last good one, if any is enough like it (and like
  // the first) in its colours and about where it was, at about its size. The candidates are the
  // faces found for a face, else the best match of the last good patch at a few sizes.
  std::optional<cv::Rect2d> SearchShot(const cv::Mat& work, const cv::Mat& grey) {
    // It is looked for as each shot begins: a subject that is not in the picture then belongs
    // to another shot of the scene (what comes into view later would be taken for it as
    // readily as the subject).
    if (++age > kShotStart) return std::nullopt;
    std::vector<cv::Rect2d> candidates;
    if (face) {
      if (!faces) {
        faces.emplace();
        if (!faces->load(OVALITH_FACE_CASCADE)) return std::nullopt;
      }
      cv::Mat eq;
      cv::equalizeHist(grey, eq);
      std::vector<cv::Rect> found;
      faces->detectMultiScale(eq, found, 1.1, 3, 0, cv::Size(20, 20));
      for (const cv::Rect& f : found) candidates.emplace_back(f);
    } else if (!lastTemplate.empty()) {
      for (const double k : {0.8, 1.0, 1.25}) {
        cv::Mat t;
        cv::resize(lastTemplate, t, cv::Size(), k, k, cv::INTER_AREA);
        if (t.cols < kMinBoxSide || t.rows < kMinBoxSide || t.cols > grey.cols ||
            t.rows > grey.rows)
          continue;
        cv::Mat score;
        cv::matchTemplate(grey, t, score, cv::TM_CCOEFF_NORMED);
        double best = 0;
        cv::Point at;
        cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
        if (best >= options.refind) candidates.emplace_back(at.x, at.y, t.cols, t.rows);
      }
    }
    std::optional<cv::Rect2d> best;
    double bestLikeness = 0;
    const cv::Point2d was = recent.back();
    const double side = std::max(last.width, last.height);
    for (const cv::Rect2d& c : candidates) {
      // In the cuts of a scene (shot, reverse shot) a subject comes back about where it was,
      // at about its size; another one of its kind framed elsewhere or closer is not it.
      const double grown = std::max(c.width, c.height) / side;
      const cv::Point2d centre(c.x + c.width / 2, c.y + c.height / 2);
      if (grown > kAcrossSize || grown < 1 / kAcrossSize || cv::norm(centre - was) > side) continue;
      const cv::Mat colours = Colours(work, Around(c));
      const double likeness =
          std::min(ColourLikeness(colours, lastColours), ColourLikeness(colours, startColours));
      if (likeness > bestLikeness) best = c, bestLikeness = likeness;
    }
    if (!best || bestLikeness < kAcrossLikeness) return std::nullopt;
    return best;
  }

  Position Step(const cv::Mat& work, std::string& why) {
    const double change = scene.Next(work);
    cutHere = options.cutScore > 0 && change > options.cutScore;
    if (lost) return Held();
    cv::Mat grey;
    cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    if (cutHere) {
      why = "a cut (the whole picture changed: scene score " +
            FormatNumber(std::round(change * 100) / 100) + ")";
      if (!options.acrossCuts) {
        lost = true;
        bridgedCount = 0;
        return Held();
      }
      StartSearch(true);
    } else if (!searching) {
      const auto t = Track(work, grey, why);
      if (t) {
        const cv::Mat patch = Patch(grey, t->first);
        Good(work, grey, t->first, patch, t->second);
        return At(recent.back(), Status::Tracked, t->second);
      }
      if (options.searchFrames <= 0) {
        lost = true;
        bridgedCount = 0;
        return Held();
      }
      StartSearch(false);
    }
    const std::optional<cv::Rect2d> found = wholePicture ? SearchShot(work, grey) : Search(grey);
    if (found) {
      tracker = MakeTracker(options.method);
      tracker->init(work, cv::Rect(cvRound(found->x), cvRound(found->y), cvRound(found->width),
                                   cvRound(found->height)));
      const cv::Mat patch = Patch(grey, *found);
      const double similarity = Similarity(patch, lastPatch);
      recent.clear();  // the motion starts again from here
      Good(work, grey, *found, patch, similarity);
      searching = false;
      return At(recent.back(), Status::Tracked, similarity);
    }
    if (!wholePicture && age >= options.searchFrames) {
      lost = true;
      return Held();
    }
    ++bridgedCount;
    return At(wholePicture ? recent.back() : predicted, Status::Bridged, 0);
  }
};

Tracker::Tracker(const TrackOptions& options, const Layer& layer) : s_(std::make_unique<State>()) {
  s_->options = options;
  s_->layer = layer;
  s_->sc = ScaleFor(layer, options.workSize);
}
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
  cv::Mat grey;
  cv::cvtColor(WorkFrame(frame, sc), grey, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(grey, grey);
  std::vector<cv::Rect> found;
  std::vector<int> votes;  // neighbouring detections merged into each
  cascade.detectMultiScale(grey, found, votes, 1.1, 3, 0, cv::Size(20, 20));
  if (found.empty()) return std::nullopt;
  // A large patch of crowd or texture can pass as a face with a few votes; a real face gathers
  // many. The largest of the faces with at least half the votes of the surest one is taken.
  const int surest = *std::max_element(votes.begin(), votes.end());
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

Box DefaultBox(const Layer& layer, double x, double y) {
  const double side =
      std::min(layer.width * layer.pixelAspect, static_cast<double>(layer.height)) / 6;
  return Box{x, y, side / layer.pixelAspect, side};
}

namespace {

class ClipSource : public FrameSource {
 public:
  ClipSource(const std::string& path, unsigned threads, double par)
      : path_(path), threads_(threads) {
    video::Reader probe(path, threads);
    const video::ClipInfo& i = probe.info();
    layer_.width = i.width, layer_.height = i.height;
    layer_.pixelAspect = par > 0 ? par
                         : i.sampleAspect.num > 0
                             ? static_cast<double>(i.sampleAspect.num) / i.sampleAspect.den
                             : 1.0;
    last_ = i.frames > 0 ? i.frames - 1 : 0;
  }
  Layer layer() const override { return layer_; }
  long long first() const override { return 0; }
  long long last() const override { return last_; }
  // The decoder runs on a thread of its own a few frames ahead, so that decoding and tracking
  // overlap; the frames in between are all that is held.
  long long Read(long long from, long long to,
                 const std::function<bool(long long, const Image&)>& each) override {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<long long, Image>> queue;
    bool finished = false, stop = false;
    std::exception_ptr failure;
    std::thread decoder([&] {
      try {
        Decode(from, to, [&](long long f, const Image& img) {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return stop || queue.size() < kAhead; });
          if (stop) return false;
          queue.emplace_back(f, img);
          cv.notify_all();
          return true;
        });
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(m);
      finished = true;
      cv.notify_all();
    });
    long long handed = from - 1;
    try {
      for (;;) {
        std::pair<long long, Image> next;
        {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return finished || !queue.empty(); });
          if (queue.empty()) break;
          next = std::move(queue.front());
          queue.pop_front();
          cv.notify_all();
        }
        handed = next.first;
        if (!each(next.first, next.second)) break;
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
        cv.notify_all();
      }
      decoder.join();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
      cv.notify_all();
    }
    decoder.join();
    if (failure) std::rethrow_exception(failure);
    return handed;
  }

 private:
  static constexpr size_t kAhead = 3;

  long long Decode(long long from, long long to,
                   const std::function<bool(long long, const Image&)>& each) {
    auto reader = std::make_unique<video::Reader>(path_, threads_);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    SwsContext* sws = nullptr;
    long long index = -1, handed = from - 1;
    // A run that starts late in the clip (a chunk of a backward run) seeks to the key frame
    // before it rather than decoding the clip up to there. It asks a few frames early, as a codec
    // that reorders frames may hold the key frame's time back a little; one that still lands
    // past FROM asks a second early, then reads from the start. The reader numbers the frames
    // after a seek from their time, which only a constant rate makes exact.
    const video::ClipInfo info = reader->info();
    // A raw stream (H.264 without a container) has no index: FFmpeg's seek there lands on
    // bytes, usually past every key frame, so such a clip is read from its start.
    const bool timed = !(reader->format()->iformat->flags & AVFMT_GENERIC_INDEX);
    const double fps =
        timed && info.frameRate.num > 0 && info.frameRate.den > 0 && !info.variableRate
            ? av_q2d(info.frameRate)
            : 0;
    bool fresh = false;  // the next frame is the first after a seek
    int tries = 0;
    const auto seekBefore = [&](double early) {
      ++tries;
      const double seconds = static_cast<double>(from) / fps - early;
      fresh = seconds > 0 && reader->Seek(seconds);
      if (!fresh && tries > 1) reader->Rewind();  // frames were read: back to the first
    };
    if (fps > 0 && from > 0) seekBefore(3 / fps);
    // Frames go straight from the decoder to RGBA at the size the trackers and the face finder
    // use at most, in square pixels: a full-size conversion would cost more than the tracking.
    const Scale sc = ScaleFor(layer_, kSourceSize);
    Image img(sc.w, sc.h, Depth::U8);
    AVFrame* rgba = av_frame_alloc();
    if (rgba) {
      rgba->format = AV_PIX_FMT_RGBA;
      rgba->width = sc.w, rgba->height = sc.h;
    }
    if (!rgba || av_frame_get_buffer(rgba, 0) < 0) {
      av_frame_free(&rgba);
      av_frame_free(&frame);
      av_packet_free(&packet);
      throw RunError("out of memory converting the frames of '" + path_ + "' for tracking");
    }
    try {
      for (;;) {
        video::Reader::Got got;
        try {
          got = reader->Next(frame, packet);
        } catch (const RunError&) {
          // A seek that lands where nothing decodes up to the end (a stream with key frames
          // far apart, its times made up) is no fault of the clip: read it afresh from the start.
          if (!fresh) throw;
          reader = std::make_unique<video::Reader>(path_, threads_);
          fresh = false, tries = 2;
          continue;
        }
        if (got == video::Reader::Got::End) break;
        if (got == video::Reader::Got::Packet) {
          av_packet_unref(packet);
          continue;
        }
        index = reader->framesDecoded() - 1;
        if (fresh && index > from) {
          av_frame_unref(frame);
          if (tries < 2) {
            seekBefore(1);
          } else {
            reader->Rewind();
            fresh = false;
          }
          continue;
        }
        fresh = false;
        if (index < from) {
          av_frame_unref(frame);
          continue;
        }
        if (to >= 0 && index > to) break;
        sws = sws_getCachedContext(sws, frame->width, frame->height,
                                   static_cast<AVPixelFormat>(frame->format), sc.w, sc.h,
                                   AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr);
        if (!sws) throw RunError("cannot convert the frames of '" + path_ + "' for tracking");
        const AVColorSpace matrix =
            frame->colorspace != AVCOL_SPC_UNSPECIFIED ? frame->colorspace : info.tags.matrix;
        const bool full =
            (frame->color_range != AVCOL_RANGE_UNSPECIFIED ? frame->color_range
                                                           : info.tags.range) == AVCOL_RANGE_JPEG;
        const int* coefficients =
            sws_getCoefficients(matrix == AVCOL_SPC_UNSPECIFIED ? SWS_CS_ITU709 : matrix);
        sws_setColorspaceDetails(sws, coefficients, full ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                 1 << 16);
        // swscale writes whole vectors at the end of a row: its destination is a frame FFmpeg
        // allocated, aligned and padded, copied into the Image after.
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, rgba->data, rgba->linesize);
        av_frame_unref(frame);
        const size_t row = static_cast<size_t>(sc.w) * 4;
        for (int y = 0; y < sc.h; ++y)
          std::memcpy(img.bytes.data() + row * static_cast<size_t>(y),
                      rgba->data[0] + static_cast<std::ptrdiff_t>(rgba->linesize[0]) * y, row);
        handed = index;
        if (!each(index, img)) break;
      }
    } catch (...) {
      sws_freeContext(sws);
      av_frame_free(&rgba);
      av_frame_free(&frame);
      av_packet_free(&packet);
      throw;
    }
    sws_freeContext(sws);
    av_frame_free(&rgba);
    av_frame_free(&frame);
    av_packet_free(&packet);
    last_ = std::max(last_, index);
    return handed;
  }

  std::string path_;
  unsigned threads_;
  Layer layer_;
  long long last_ = 0;
};

class SequenceSource : public FrameSource {
 public:
  SequenceSource(const std::string& pattern, long long first, long long last, double par)
      : pattern_(pattern), first_(first), last_(last) {
    const ImageInfo i = ProbeImage(pattern_.Path(first));
    layer_.width = i.width, layer_.height = i.height;
    layer_.pixelAspect = par > 0 ? par : i.pixelAspect > 0 ? i.pixelAspect : 1.0;
  }
  Layer layer() const override { return layer_; }
  long long first() const override { return first_; }
  long long last() const override { return last_; }
  long long Read(long long from, long long to,
                 const std::function<bool(long long, const Image&)>& each) override {
    long long handed = from - 1;
    for (long long f = std::max(from, first_); f <= std::min(to < 0 ? last_ : to, last_); ++f) {
      const Image img = ReadImage(pattern_.Path(f), Depth::U8);
      if (img.width != layer_.width || img.height != layer_.height)
        throw RunError("frame " + std::to_string(f) + " '" + pattern_.Path(f) + "' is " +
                       std::to_string(img.width) + "x" + std::to_string(img.height) +
                       ", the sequence's first frame " + std::to_string(layer_.width) + "x" +
                       std::to_string(layer_.height));
      handed = f;
      if (!each(f, img)) break;
    }
    return handed;
  }

 private:
  FramePattern pattern_;
  long long first_, last_;
  Layer layer_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenClip(const std::string& path, unsigned threads, double par) {
  return std::make_unique<ClipSource>(path, threads, par);
}
std::unique_ptr<FrameSource> OpenSequence(const std::string& pattern, long long first,
                                          long long last, double par) {
  return std::make_unique<SequenceSource>(pattern, first, last, par);
}

// One side of a track (forward or backward from the start) as its positions come: bridged
// frames wait until the search ends, then are kept (corrected to meet the subject found) or
// become held, lost frames.
struct Side {
  std::vector<Position> path;  // in the order tracked; path[0] the start (forward) or none
  size_t pending = 0;          // path's bridged frames at its end
  std::optional<long long> lostAt;
  std::vector<std::pair<long long, long long>> bridged;  // as tracked (backward: high to low)
  std::vector<long long> cuts;
  bool keepGoing = false;
  bool over = false;  // nothing more to track (lost without keepGoing)

  // The last position tracked (not bridged).
  const Position& good() const { return path[path.size() - 1 - pending]; }

  void Add(Position p, long long f, const Tracker& t, bool cut) {
    p.frame = f;
    if (cut && !lostAt) cuts.push_back(f);
    if (p.status == Status::Bridged) {
      if (lostAt) p = Held(f);  // held once lost, whatever the tracker says
      path.push_back(p);
      if (!lostAt) ++pending;
      return;
    }
    if (p.status == Status::Tracked && !lostAt) {
      if (pending > 0) Close(p, t);
      path.push_back(p);
      return;
    }
    // Lost: the frames searched were not found again.
    if (!lostAt) {
      const size_t firstMissed = path.size() - pending;
      lostAt = pending > 0 ? path[firstMissed].frame : f;
      if (!keepGoing) {
        path.resize(firstMissed);
        pending = 0;
        over = true;
        return;
      }
      for (size_t i = firstMissed; i < path.size(); ++i) path[i] = Held(path[i].frame);
      pending = 0;
    }
    path.push_back(Held(f));
  }

  // The end of the frames: a search still going on found nothing.
  void End(const Tracker& t) {
    if (pending == 0 || lostAt) return;
    Position last = path.back();
    last.status = Status::Lost;
    path.pop_back();
    const long long f = last.frame;
    --pending;
    Add(last, f, t, false);
  }

 private:
  Position Held(long long f) const {
    Position h = path[path.size() - 1 - pending];
    h.frame = f, h.status = Status::Lost, h.similarity = 0;
    return h;
  }

  // FOUND ends a run of bridged frames: they meet it linearly from the motion they carry.
  void Close(const Position& found, const Tracker& t) {
    const size_t from = path.size() - pending;
    // Where the motion would have put the subject on the frame it was found.
    const cv::Point2d predicted(t.s_->predicted.x / t.s_->sc.fx, t.s_->predicted.y / t.s_->sc.fy);
    const bool moved = !t.s_->wholePicture;
    const double n = static_cast<double>(pending + 1);
    for (size_t i = from; i < path.size(); ++i) {
      const double k = static_cast<double>(i - from + 1) / n;
      // Across a cut the subject was out of the picture: its last good position is held.
      if (moved) {
        path[i].x += (found.x - predicted.x) * k;
        path[i].y += (found.y - predicted.y) * k;
      }
    }
    bridged.emplace_back(path[from].frame, path.back().frame);
    pending = 0;
  }
};

struct Driver {
  static TrackResult Run(FrameSource& source, const TrackRequest& rq,
                         const std::function<void(long long, long long)>& progress) {
    const Layer layer = source.layer();
    const long long first = std::max(rq.first, source.first());
    const long long lastAsked = rq.last < 0 ? -1 : rq.last;
    if (rq.at < first || (lastAsked >= 0 && rq.at > lastAsked))
      throw UsageError("the starting frame " + std::to_string(rq.at) +
                       " lies outside the frames tracked");
    if (!rq.face) {
      if (rq.start.x < 0 || rq.start.y < 0 || rq.start.x >= layer.width ||
          rq.start.y >= layer.height)
        throw UsageError("--at " + FormatNumber(rq.start.x) + "," + FormatNumber(rq.start.y) +
                         " lies outside the layer (" + std::to_string(layer.width) + "x" +
                         std::to_string(layer.height) + " pixels)");
      if (rq.start.w > layer.width || rq.start.h > layer.height)
        throw UsageError("--box " + FormatNumber(rq.start.w) + "x" + FormatNumber(rq.start.h) +
                         " is larger than the layer (" + std::to_string(layer.width) + "x" +
                         std::to_string(layer.height) + " pixels)");
    }
    TrackResult result;
    const long long expectedLast = lastAsked >= 0 ? lastAsked : source.last();
    const long long total =
        std::max(1LL, expectedLast - rq.at + 1 + (rq.backward ? rq.at - first : 0));
    long long done = 0;
    const auto tick = [&] {
      ++done;
      if (progress) progress(done, std::max(total, done));
    };
    const auto step = [&](Tracker& t, Side& side, const cv::Mat& work, long long f) {
      const Position p = t.s_->Step(work, t.why_);
      side.Add(p, f, t, t.s_->cutHere);
      tick();
      return !side.over;
    };

    Tracker fwd(rq.options, layer);
    Box box = rq.start;
    Side ahead;
    ahead.keepGoing = rq.keepGoing;
    bool started = false;
    cv::Mat startWork;
    source.Read(rq.at, lastAsked, [&](long long f, const Image& img) {
      if (!started) {
        if (rq.face) {
          const std::optional<Box> face = FindLargestFace(img, layer);
          if (!face)
            throw RunError("no face found on frame " + std::to_string(f) +
                           ": give the subject's position instead, e.g. --follow X,Y");
          box = *face;
        } else if (box.w <= 0 || box.h <= 0) {
          box = DefaultBox(layer, box.x, box.y);
        }
        result.start = box;
        startWork = WorkFrame(img, fwd.s_->sc);
        fwd.s_->face = rq.face;
        fwd.s_->Begin(startWork, box);
        started = true;
        Position p;
        p.frame = f, p.x = box.x, p.y = box.y;
        ahead.path.push_back(p);
        tick();
        return true;
      }
      if (fwd.s_->lost) {  // held from here: nothing to look at
        Position held;
        held.status = Status::Lost;
        ahead.Add(held, f, fwd, false);
        tick();
        return !ahead.over;
      }
      return step(fwd, ahead, WorkFrame(img, fwd.s_->sc), f);
    });
    if (!started)
      throw UsageError("the starting frame " + std::to_string(rq.at) +
                       " lies past the last frame " +
                       (source.last() >= first ? "(" + std::to_string(source.last()) + ")"
                                               : std::string("of the clip")) +
                       (first == 0 ? ": a clip's frames are numbered from 0" : ""));
    ahead.End(fwd);
    if (ahead.lostAt) result.lostAt = ahead.lostAt, result.why = fwd.why_;

    Side behind;  // from at-1 down to first, after the start
    behind.keepGoing = rq.keepGoing;
    behind.path.push_back(ahead.path.front());
    if (rq.backward && rq.at > first) {
      Tracker back(rq.options, layer);
      back.s_->face = rq.face;
      back.s_->Begin(startWork, box);
      const size_t frameBytes = static_cast<size_t>(startWork.total() * startWork.elemSize());
      const long long chunk =
          std::max<long long>(8, static_cast<long long>(kBackwardBytes / frameBytes));
      for (long long hi = rq.at - 1; hi >= first && !behind.over; hi -= chunk) {
        const long long lo = std::max(first, hi - chunk + 1);
        std::deque<cv::Mat> frames;
        if (!back.s_->lost)
          source.Read(lo, hi, [&](long long, const Image& img) {
            frames.push_back(WorkFrame(img, back.s_->sc));
            return true;
          });
        for (long long f = hi; f >= lo && !behind.over; --f) {
          if (back.s_->lost) {
            Position held;
            held.status = Status::Lost;
            behind.Add(held, f, back, false);
            tick();
            continue;
          }
          step(back, behind, frames.back(), f);
          frames.pop_back();
        }
      }
      behind.End(back);
      if (behind.lostAt) {
        result.lostBackAt = behind.lostAt;
        if (result.why.empty()) result.why = back.why_;
      }
    }
    result.path.assign(behind.path.rbegin(), behind.path.rend() - 1);
    result.path.insert(result.path.end(), ahead.path.begin(), ahead.path.end());
    for (auto it = behind.bridged.rbegin(); it != behind.bridged.rend(); ++it)
      result.bridged.emplace_back(it->second, it->first);
    result.bridged.insert(result.bridged.end(), ahead.bridged.begin(), ahead.bridged.end());
    result.cuts.assign(behind.cuts.rbegin(), behind.cuts.rend());
    for (long long& c : result.cuts) ++c;  // going back, the new shot begins after the frame
    result.cuts.insert(result.cuts.end(), ahead.cuts.begin(), ahead.cuts.end());
    return result;
  }
};

TrackResult TrackClip(FrameSource& source, const TrackRequest& request,
                      const std::function<void(long long, long long)>& progress) {
  return Driver::Run(source, request, progress);
}

}  // namespace ovalith::track
