// The tracker: OpenCV's KCF or CSRT on a working-size frame, the checks that tell a lost subject
// (the patch under the box compared with the frame before and with the first), the search that
// finds it again or bridges the frames between, the cuts, faces, and the run of a whole track
// forward and backward from its start. Frames come from TrackSources.cpp.
#include "cli/track/Track.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/tracking.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/video/tracking.hpp>

#include "cli/files/Errors.h"
#include "cli/module/Keys.h"
#include "cli/track/WorkFrame.h"

#ifndef OVALITH_FACE_CASCADE
#define OVALITH_FACE_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"
#endif

namespace ovalith::track {
namespace {

// The side of the patches compared for similarity: small enough that noise averages out and
// a little blur does not count as a change.
constexpr int kPatchSide = 24;
// Frames of the working size kept at once on a backward run.
constexpr size_t kBackwardBytes = 256u << 20;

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

// The distance from P to the segment from A to B.
double ToSegment(const cv::Point2d& p, const cv::Point2d& a, const cv::Point2d& b) {
  const cv::Point2d ab = b - a;
  const double len2 = ab.dot(ab);
  const double t = len2 > 0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
  return cv::norm(p - (a + ab * t));
}

cv::Ptr<cv::Tracker> MakeTracker(Method m) {
  if (m == Method::Kcf) return cv::TrackerKCF::create();
  return cv::TrackerCSRT::create();
}

}  // namespace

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

// A body's colours within R of BGR: hue, saturation and value, coarse (dark and pale clothes
// have no hue to speak of, their value tells them apart), normalised.
// MASK (of R's size, or none) picks what moves there: the ground behind is not the body's.
cv::Mat BodyColours(const cv::Mat& bgr, const cv::Rect2d& r, const cv::Mat& mask) {
  const cv::Rect inside = cv::Rect(r) & cv::Rect(0, 0, bgr.cols, bgr.rows);
  if (inside.width < 2 || inside.height < 2) return cv::Mat();
  cv::Mat within;
  if (!mask.empty()) {
    within = mask(
        cv::Rect(inside.x - cvRound(r.x), inside.y - cvRound(r.y), inside.width, inside.height) &
        cv::Rect(0, 0, mask.cols, mask.rows));
    if (within.size() != inside.size() || cv::countNonZero(within) < 16) within.release();
  }
  cv::Mat hsv, hist;
  cv::cvtColor(bgr(inside), hsv, cv::COLOR_BGR2HSV);
  const int channels[] = {0, 1, 2};
  const int bins[] = {8, 4, 4};
  const float hue[] = {0, 180}, sat[] = {0, 256}, val[] = {0, 256};
  const float* ranges[] = {hue, sat, val};
  cv::calcHist(&hsv, 1, channels, within, hist, 3, bins, ranges);
  cv::normalize(hist, hist, 1, 0, cv::NORM_L1);
  return hist;
}

// 1 for the same colours, 0 for none in common (Bhattacharyya).
double BodyLikeness(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return 0;
  return 1 - cv::compareHist(a, b, cv::HISTCMP_BHATTACHARYYA);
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

// What moves against a still background: a background model (OpenCV's MOG2) fed with every
// frame stepped to, on a frame of half the working size, and whether the camera is still
// (the picture as a whole does not shift from the frame before, and what moves is a small part
// of it). Once it has been still for kWarm frames running, the mask tells where things move.
class Foreground {
 public:
  static constexpr int kWarm = 10;              // still frames before the mask is used
  static constexpr double kStillShift = 0.75;   // the picture's shift, in a quarter's pixels
  static constexpr double kStillMoving = 0.25;  // at most this much of the picture moving
  static constexpr double kLearning = 0.05;     // of the background model, per frame

  void Reset() {
    model_.release();
    prev_.release();
    still_ = 0;
  }

  void Next(const cv::Mat& bgr) {
    cv::Mat small, grey;
    cv::resize(bgr, small, cv::Size((bgr.cols + 1) / 2, (bgr.rows + 1) / 2), 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    cv::Mat quarter;
    cv::resize(grey, quarter, cv::Size((grey.cols + 1) / 2, (grey.rows + 1) / 2), 0, 0,
               cv::INTER_AREA);
    quarter.convertTo(quarter, CV_32F);
    const bool first = !model_ || prev_.size() != quarter.size();
    if (first) {
      model_ = cv::createBackgroundSubtractorMOG2(100, 10, false);
      still_ = 0;
    }
    cv::Mat raw;
    model_->apply(small, raw, first ? 1.0 : kLearning);
    // Specks are noise. (Shadows are not told apart: dark clothes on grey ground pass for one.)
    cv::threshold(raw, mask_, 200, 255, cv::THRESH_BINARY);
    cv::medianBlur(mask_, mask_, 3);
    bool still = false;
    if (!first) {
      const double moving = cv::countNonZero(mask_) / static_cast<double>(mask_.total());
      const cv::Point2d shift = cv::phaseCorrelate(prev_, quarter);
      still = moving <= kStillMoving && cv::norm(shift) <= kStillShift;
    }
    still_ = still ? still_ + 1 : 0;
    prev_ = quarter;
    if (used()) cv::integral(mask_, sum_, CV_32S);
  }

  // The mask is to be trusted on the frame stepped to last.
  bool used() const { return still_ >= kWarm; }

  // The part of R (working pixels) that moves, 0..1; its middle half across (a walker's body,
  // not the background beside it).
  double Fraction(const cv::Rect2d& r) const {
    if (!used()) return 1;
    const double x0 = (r.x + r.width / 4) / 2, x1 = (r.x + r.width * 3 / 4) / 2;
    const double y0 = r.y / 2, y1 = (r.y + r.height) / 2;
    const int a = std::clamp(static_cast<int>(std::lround(x0)), 0, mask_.cols);
    const int b = std::clamp(static_cast<int>(std::lround(x1)), 0, mask_.cols);
    const int c = std::clamp(static_cast<int>(std::lround(y0)), 0, mask_.rows);
    const int d = std::clamp(static_cast<int>(std::lround(y1)), 0, mask_.rows);
    if (b <= a || d <= c) return 0;
    const double n =
        sum_.at<int>(d, b) - sum_.at<int>(c, b) - sum_.at<int>(d, a) + sum_.at<int>(c, a);
    return n / 255.0 / ((b - a) * (d - c));
  }

  // What moves within R (working pixels, rounded), at R's size; none when the mask is not used.
  cv::Mat Mask(const cv::Rect2d& r) const {
    if (!used()) return cv::Mat();
    const cv::Rect ri(cvRound(r.x), cvRound(r.y), std::max(1, cvRound(r.width)),
                      std::max(1, cvRound(r.height)));
    cv::Mat out = cv::Mat::zeros(ri.size(), CV_8U);
    for (int y = 0; y < out.rows; ++y) {
      const int my = (ri.y + y) / 2;
      if (ri.y + y < 0 || my >= mask_.rows) continue;
      const unsigned char* from = mask_.ptr<unsigned char>(my);
      unsigned char* to = out.ptr<unsigned char>(y);
      for (int x = 0; x < out.cols; ++x) {
        const int mx = (ri.x + x) / 2;
        if (ri.x + x >= 0 && mx < mask_.cols) to[x] = from[mx];
      }
    }
    return out;
  }

 private:
  cv::Ptr<cv::BackgroundSubtractorMOG2> model_;
  cv::Mat prev_, mask_, sum_;
  int still_ = 0;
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
  std::deque<long long> recentAt;  // and the steps they were on
  long long steps = 0;             // frames stepped to since the start
  long long walkedAt = 0;          // the last step it moved at kMinSpeed or more
  // The centre, the motion and the step of the last frame the subject was seen clearly.
  cv::Point2d clearAt, clearVelocity;
  long long clearStep = 0;
  SceneScore scene;
  // The search after a loss.
  bool searching = false, lost = false, wholePicture = false;
  int age = 0;               // frames searched
  int bridgedCount = 0;      // frames that came back Bridged in this search
  cv::Point2d velocity;      // working pixels per frame, before the loss
  cv::Point2d predicted;     // where the motion puts the centre on the frame searched last
  bool searchStill = false;  // the subject was walking against a still background
  std::optional<cv::Rect2d> candidate;  // the match on the frame searched before, if any
  double lastScale = 1, lastSimilarity = 1;
  cv::Mat startColours, lastColours;
  cv::Mat lastBoxColours;  // within the box alone, on the last good frame
  cv::Mat body;            // the subject's colours, averaged over the frames it was seen clearly
  Foreground moving;       // what moves, when the camera is still
  double seenMoving = -1;  // how much of the box moved there, averaged likewise (-1: not yet)
  bool face = false;       // the subject is a face: across a cut, faces found are the candidates
  std::optional<cv::CascadeClassifier> faces;
  bool cutHere = false;  // the frame stepped to last begins a new shot

  static constexpr size_t kMotionFrames = 10;
  static constexpr double kFade = 0.8;  // of the motion carried on, per frame searched
  // Colours at least this alike (correlation of hue-saturation histograms) are the subject.
  static constexpr double kAcrossLikeness = 0.8;
  static constexpr double kAcrossSize = 1.5;
  // Found again after a loss within a shot: the colours under the box this alike.
  static constexpr double kRefindLikeness = 0.7;  // and at most this much larger or smaller
  static constexpr int kShotStart = 3;            // frames of a shot searched past a cut
  // With the camera still, for a subject seen moving (the help applies while it moved at
  // kMinSpeed working pixels a frame or more within the last 2 kMotionFrames frames: a walker
  // turning round slows down to nothing, and over kSeenMoving of its box moved on average: a
  // subject of even colour, a cartoon's face, hardly shows in what moves):
  static constexpr double kMinSpeed = 1;
  static constexpr double kSeenMoving = 0.3;
  static constexpr long long kStepsNever = 1 << 20;
  // - the box must lie on what moves over kMinMoving of its middle; below kHalfSeen of the
  //   subject's average it is half on something else, and its looks are not the subject's;
  static constexpr double kMinMoving = 0.2;
  static constexpr double kHalfSeen = 0.5;
  // - a patch that changed is the subject partly covered while the box stays within kGate of
  //   the box's width of where the motion on the last clear frame takes it, and the colours of
  //   what moves in it are kCoveredLikeness alike (1 - Bhattacharyya distance) to the
  //   subject's, averaged over the clear frames at kBodyRate;
  static constexpr double kGate = 0.5;
  static constexpr double kCoveredLikeness = 0.5;
  static constexpr double kBodyRate = 0.1;
  // - the search looks within kReach of the distance the motion covers (and a quarter of a box)
  //   of the path from where the subject was lost to where its motion takes it, weighs a
  //   match's distance from that path by kDistance per box's width, squared, and takes it at
  //   kStillRefind of --refind, with over kFoundMoving of it moving and its colours
  //   kStillLikeness alike.
  static constexpr double kReach = 0.25;
  static constexpr double kDistance = 0.3;
  static constexpr double kStillRefind = 0.75;
  static constexpr double kFoundMoving = 0.25;
  static constexpr double kStillLikeness = 0.5;

  // WARMED: the background model has seen the frames before (Warm()) and is kept.
  void Begin(const cv::Mat& work, const Box& b, bool warmed = false) {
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
    if (!warmed) moving.Reset();
    if (options.foreground) moving.Next(work);
    body.release();
    seenMoving = -1;
    searching = lost = false;
    recent.clear();
    recentAt.clear();
    steps = 0;
    walkedAt = -kStepsNever;
    Good(work, grey, r, startPatch, 1);
  }

  // R on GREY is the subject: the last good frame from now on.
  // COVERED: the subject is partly hidden there; its looks are kept from before.
  void Good(const cv::Mat& work, const cv::Mat& grey, const cv::Rect2d& r, const cv::Mat& patch,
            double similarity, bool covered = false) {
    last = r;
    recent.emplace_back(r.x + r.width / 2, r.y + r.height / 2);
    recentAt.push_back(steps);
    if (recent.size() > kMotionFrames) recent.pop_front(), recentAt.pop_front();
    if (cv::norm(Velocity()) >= kMinSpeed) walkedAt = steps;
    lastScale = std::sqrt((r.width * r.height) / (startW * startH));
    lastSimilarity = similarity;
    if (covered) return;
    clearAt = recent.back(), clearVelocity = Velocity(), clearStep = steps;
    if (moving.used())
      seenMoving = seenMoving < 0 ? moving.Fraction(r)
                                  : seenMoving + (moving.Fraction(r) - seenMoving) * kBodyRate;
    const cv::Mat seen = BodyColours(work, r, moving.Mask(r));
    if (body.empty() || seen.empty())
      body = seen;
    else
      body = body * (1 - kBodyRate) + seen * kBodyRate;
    lastColours = Colours(work, Around(r));
    lastBoxColours = Colours(work, r);
    lastPatch = patch;
    lastGrey = grey;
    const cv::Rect inside = cv::Rect(r) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (inside.width >= kMinBoxSide && inside.height >= kMinBoxSide)
      lastTemplate = grey(inside).clone();
  }

  // The subject moves against a still background: what moves tells where it is. (A subject
  // that stands still is soon part of the background.)
  bool Walking() const {
    return moving.used() && seenMoving >= kSeenMoving &&
           steps - walkedAt <= static_cast<long long>(2 * kMotionFrames);
  }

  // Working pixels per frame over the last good frames.
  cv::Point2d Velocity() const {
    if (recent.size() < 2) return cv::Point2d(0, 0);
    return (recent.back() - recent.front()) /
           static_cast<double>(recentAt.back() - recentAt.front());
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
  struct Tracked {
    cv::Rect2d box;
    double similarity;
    bool covered;  // the patch changed, but the subject is there, partly hidden
  };
  std::optional<Tracked> Track(const cv::Mat& work, const cv::Mat& grey, std::string& why) {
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
    const bool changed =
        sinceLast < options.minSimilarity || sinceStart < options.minSimilarity / 2;
    if (Walking()) {
      // Against a still background the subject is what moves: a box that slid off it onto the
      // background (a post, a sign in front) has lost it, and a patch that changed while the
      // box stays on what moves where the motion takes it, in the same colours, is the subject
      // partly covered, or turning, or stepping.
      if (moving.Fraction(r) < kMinMoving) {
        why = "the box no longer lies on what moves";
        return std::nullopt;
      }
      if (changed) {
        const cv::Point2d centre(r.x + r.width / 2.0, r.y + r.height / 2.0);
        // Where the motion on the last frame it was seen clearly takes it: a box that slides
        // frame by frame (down the legs, onto a passer-by) slides away from there.
        const double jump =
            cv::norm(centre - (clearAt + clearVelocity * static_cast<double>(steps - clearStep)));
        const double likeness = BodyLikeness(BodyColours(work, r, moving.Mask(r)), body);
        if (jump <= kGate * std::max(startW, last.width) && likeness >= kCoveredLikeness)
          return Tracked{cv::Rect2d(r), sinceLast, true};
      }
    }
    if (changed) {
      const double sim = std::min(sinceLast, sinceStart);
      why = "the patch under the box no longer looks like the one followed (similarity " +
            FormatNumber(std::round(sim * 100) / 100) + ")";
      return std::nullopt;
    }
    // A box on what moves much less than the subject did: followed, but half on something else
    // (the post it passes, the ground): its looks are not the subject's.
    const bool half = Walking() && moving.Fraction(r) < kHalfSeen * seenMoving;
    return Tracked{cv::Rect2d(r), sinceLast, half};
  }

  void StartSearch(bool whole) {
    searching = true;
    wholePicture = whole;
    age = bridgedCount = 0;
    candidate.reset();
    velocity = whole ? cv::Point2d(0, 0) : Velocity();
    searchStill = !whole && Walking();
  }

  // One frame of the search: the box where the last good patch is found again, if it is.
  std::optional<cv::Rect2d> Search(const cv::Mat& work, const cv::Mat& grey) {
    ++age;
    const cv::Point2d from = recent.back();
    // The motion fades as the search goes on (a walker stops, turns): it carries the position
    // at most 1 / (1 - kFade) frames' worth of its speed away. Against a still background the
    // motion carries on as it was (walkers walk on behind what covers them), and the subject is
    // looked for between where it was lost and where its motion takes it (it may have slowed),
    // within kReach of the distance the motion covers: a passer-by walking faster, or
    // elsewhere, is out of its reach.
    const bool still = searchStill;
    // A walker's patch changes with each step: on what moves, in its colours and in its path,
    // less of a match is enough.
    const double refind = still ? options.refind * kStillRefind : options.refind;
    const double carried = still ? age : (1 - std::pow(kFade, age)) / (1 - kFade);
    predicted = from + velocity * carried;
    predicted.x = std::clamp(predicted.x, 0.0, sc.w - 1.0);
    predicted.y = std::clamp(predicted.y, 0.0, sc.h - 1.0);
    if (lastTemplate.empty()) return std::nullopt;
    const cv::Rect frame(0, 0, grey.cols, grey.rows);
    const int tw = lastTemplate.cols, th = lastTemplate.rows;
    cv::Rect window = frame;
    const double reach = tw / 4.0 + kReach * cv::norm(velocity) * age;
    if (still) {
      const cv::Point2d lo(std::min(from.x, predicted.x), std::min(from.y, predicted.y));
      const cv::Point2d hi(std::max(from.x, predicted.x), std::max(from.y, predicted.y));
      window =
          cv::Rect(cvRound(lo.x - reach - tw / 2.0), cvRound(lo.y - reach - th / 2.0),
                   cvRound(hi.x - lo.x + 2 * reach + tw), cvRound(hi.y - lo.y + 2 * reach + th)) &
          frame;
    } else if (!wholePicture) {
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
    if (still) {
      // The best match on what moves within reach, weighed by its distance from the path: of
      // two people alike, the one in its path.
      double bestWeighed = -1e9;
      const double side = std::max(startW, last.width);
      for (int y = 0; y < score.rows; ++y)
        for (int x = 0; x < score.cols; ++x) {
          const float s = score.at<float>(y, x);
          if (!(s >= refind)) continue;
          const cv::Rect2d r(window.x + x, window.y + y, tw, th);
          if (moving.Fraction(r) < kMinMoving) continue;
          const cv::Point2d c(r.x + tw / 2.0, r.y + th / 2.0);
          const double off = ToSegment(c, from, predicted);
          if (off > reach) continue;
          const double d = off / side;
          const double weighed = s - kDistance * d * d;
          if (weighed > bestWeighed) bestWeighed = weighed, best = s, at = cv::Point(x, y);
        }
    } else {
      cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
    }
    if (!(best >= refind)) {
      candidate.reset();
      return std::nullopt;
    }
    const cv::Rect2d r(window.x + at.x + (tw - last.width) / 2,
                       window.y + at.y + (th - last.height) / 2, last.width, last.height);
    // Found where it looks like the subject as it started, too: not a passer-by of its colour.
    // And in the colours of the box itself where it was last seen: two people who match in grey
    // (dark jackets, say) are told apart by what else they wear.
    const double likeness = still ? BodyLikeness(BodyColours(work, r, moving.Mask(r)), body)
                                  : ColourLikeness(Colours(work, r), lastBoxColours);
    if ((!still && Similarity(Patch(grey, r), startPatch) < options.minSimilarity) ||
        (still && moving.Fraction(r) < kFoundMoving) ||
        likeness < (still ? kStillLikeness : kRefindLikeness)) {
      candidate.reset();
      return std::nullopt;
    }
    // A match that holds on two frames running, in step, is the subject: another passing by
    // matches for a frame, or not where the last one was.
    const std::optional<cv::Rect2d> before = candidate;
    candidate = r;
    // Against a still background, in step with the motion before the loss (or slower): a
    // passer-by of its looks going another way is not it.
    const cv::Point2d moved = r.tl() - before.value_or(r).tl();
    const double off = still ? ToSegment(moved, cv::Point2d(), velocity) : cv::norm(moved);
    const double step =
        still ? std::max(2.0, std::min(r.width, r.height) / 8) : std::max(r.width, r.height) / 4;
    if (!before || off > step) return std::nullopt;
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

  // A frame next to the start (before it, as the track goes) for the background model.
  void Warm(const cv::Mat& work) {
    if (options.foreground) moving.Next(work);
  }

  Position Step(const cv::Mat& work, std::string& why) {
    ++steps;
    const double change = scene.Next(work);
    cutHere = options.cutScore > 0 && change > options.cutScore;
    if (lost) return Held();
    if (cutHere) moving.Reset();
    if (options.foreground) moving.Next(work);
    cv::Mat grey;
    cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    if (cutHere) {
      why = std::string(Tracker::kCut) + " (the whole picture changed: scene score " +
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
        const cv::Mat patch = Patch(grey, t->box);
        Good(work, grey, t->box, patch, t->similarity, t->covered);
        return At(recent.back(), Status::Tracked, t->similarity);
      }
      if (options.searchFrames <= 0) {
        lost = true;
        bridgedCount = 0;
        return Held();
      }
      StartSearch(false);
    }
    const std::optional<cv::Rect2d> found =
        wholePicture ? SearchShot(work, grey) : Search(work, grey);
    if (found) {
      tracker = MakeTracker(options.method);
      tracker->init(work, cv::Rect(cvRound(found->x), cvRound(found->y), cvRound(found->width),
                                   cvRound(found->height)));
      const cv::Mat patch = Patch(grey, *found);
      const double similarity = Similarity(patch, lastPatch);
      // Past a cut the motion starts again from here; within a shot it carries on.
      if (wholePicture) recent.clear(), recentAt.clear();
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
    // The background model sees a few frames before the start (and the backward run's, a few
    // after it), so that what moves shows from the first frame tracked.
    const long long warm = rq.options.foreground ? Foreground::kWarm : 0;
    const long long warmFrom = std::max(first, rq.at - warm);
    std::vector<cv::Mat> after;  // the frames after the start, for the backward run's model
    source.Read(warmFrom, lastAsked, [&](long long f, const Image& img) {
      if (f < rq.at) {
        fwd.s_->Warm(WorkFrame(img, fwd.s_->sc));
        return true;
      }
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
        fwd.s_->Begin(startWork, box, warmFrom < rq.at);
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
      const cv::Mat work = WorkFrame(img, fwd.s_->sc);
      if (rq.backward && f - rq.at <= warm) after.push_back(work);
      return step(fwd, ahead, work, f);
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
      for (auto it = after.rbegin(); it != after.rend(); ++it) back.s_->Warm(*it);
      after.clear();
      back.s_->Begin(startWork, box, true);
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
