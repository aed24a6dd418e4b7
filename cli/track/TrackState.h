// The tracker's state and its step from frame to frame: the checks that tell a lost subject,
// the search that finds it again or bridges the frames between, the cuts and faces. Private to
// the tracker (Track.cpp) and the run of a whole track (TrackRun.cpp).
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/tracking.hpp>
#include <optional>
#include <string>

#include "cli/files/Errors.h"
#include "cli/module/Keys.h"
#include "cli/track/Track.h"
#include "cli/track/TrackLooks.h"
#include "cli/track/WorkFrame.h"

#ifndef OVALITH_FACE_CASCADE
#define OVALITH_FACE_CASCADE "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml"
#endif

namespace ovalith::track {

inline cv::Ptr<cv::Tracker> MakeTracker(Method m) {
  if (m == Method::Kcf) return cv::TrackerKCF::create();
  return cv::TrackerCSRT::create();
}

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
  bool candidateTurned = false;         // and it was off the path the motion takes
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
  // - a walker who stops or turns back while hidden comes out off that path: on the first
  //   kTurnFrames frames searched, the best match within kTurnReach of the distance the motion
  //   covers of where it was lost (and a quarter of a box), at the whole --refind, in the same
  //   colours and on what moves, is taken too when it holds on two frames running, in step and
  //   not coming nearer where the subject was lost (it walks off from there; a passer-by
  //   arriving there is not it).
  static constexpr double kTurnReach = 0.5;
  static constexpr int kTurnFrames = 20;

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
    // Off the path: a walker who stopped or turned back while hidden.
    const double turnReach = tw / 4.0 + kTurnReach * cv::norm(velocity) * age;
    if (still) {
      // The path within reach, and what lies within turnReach (not less) of where it was lost.
      const cv::Point2d lo(std::min(from.x - turnReach, predicted.x - reach),
                           std::min(from.y - turnReach, predicted.y - reach));
      const cv::Point2d hi(std::max(from.x + turnReach, predicted.x + reach),
                           std::max(from.y + turnReach, predicted.y + reach));
      window = cv::Rect(cvRound(lo.x - tw / 2.0), cvRound(lo.y - th / 2.0),
                        cvRound(hi.x - lo.x + tw), cvRound(hi.y - lo.y + th)) &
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
    double best = 0, bestTurned = 0;
    cv::Point at, atTurned;
    if (still) {
      // The best match on what moves within reach, weighed by its distance from the path: of
      // two people alike, the one in its path. And the best off the path within turnReach of
      // where it was lost, at the whole --refind: the walker stopped or turned there.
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
          if (off > reach) {
            if (s >= options.refind && s > bestTurned && cv::norm(c - from) <= turnReach)
              bestTurned = s, atTurned = cv::Point(x, y);
            continue;
          }
          const double d = off / side;
          const double weighed = s - kDistance * d * d;
          if (weighed > bestWeighed) bestWeighed = weighed, best = s, at = cv::Point(x, y);
        }
    } else {
      cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
    }
    // The match at AT (within the window) if it passes for the subject there.
    const auto looksLike = [&](const cv::Point& at) -> std::optional<cv::Rect2d> {
      const cv::Rect2d r(window.x + at.x + (tw - last.width) / 2,
                         window.y + at.y + (th - last.height) / 2, last.width, last.height);
      // Found where it looks like the subject as it started, too: not a passer-by of its
      // colour. And in the colours of the box itself where it was last seen: two people who
      // match in grey (dark jackets, say) are told apart by what else they wear.
      const double likeness = still ? BodyLikeness(BodyColours(work, r, moving.Mask(r)), body)
                                    : ColourLikeness(Colours(work, r), lastBoxColours);
      if ((!still && Similarity(Patch(grey, r), startPatch) < options.minSimilarity) ||
          (still && moving.Fraction(r) < kFoundMoving) ||
          likeness < (still ? kStillLikeness : kRefindLikeness))
        return std::nullopt;
      return r;
    };
    std::optional<cv::Rect2d> r;
    bool turned = false;
    if (best >= refind) r = looksLike(at);
    // Off the path only when nothing on it passes for the subject.
    if (!r && age <= kTurnFrames && bestTurned >= options.refind) {
      r = looksLike(atTurned);
      turned = r.has_value();
    }
    if (!r) {
      candidate.reset();
      return std::nullopt;
    }
    // A match that holds on two frames running, in step, is the subject: another passing by
    // matches for a frame, or not where the last one was.
    const std::optional<cv::Rect2d> before = candidate;
    const bool turnedBefore = candidateTurned;
    candidate = r, candidateTurned = turned;
    // Against a still background, in step with the motion before the loss (or slower): a
    // passer-by of its looks going another way is not it. Off the path, within the same step
    // any way and walking off from where the subject was lost; a match that changes from on
    // the path to off it, or back, is not in step.
    const cv::Point2d moved = r->tl() - before.value_or(*r).tl();
    const double off =
        still && !turned ? ToSegment(moved, cv::Point2d(), velocity) : cv::norm(moved);
    const double step = still ? std::max(2.0, std::min(r->width, r->height) / 8)
                              : std::max(r->width, r->height) / 4;
    if (!before || turned != turnedBefore || off > step) return std::nullopt;
    const cv::Point2d half(r->width / 2, r->height / 2);
    if (turned && cv::norm(r->tl() + half - from) < cv::norm(before->tl() + half - from))
      return std::nullopt;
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

}  // namespace ovalith::track
