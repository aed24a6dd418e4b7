// The run of a whole track: the tracker stepped forward and backward from its start frame
// through a frame source, the bridged frames of each side corrected once the search ends, and
// the keys made of the positions.
#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "cli/files/Errors.h"
#include "cli/module/Keys.h"
#include "cli/track/Track.h"
#include "cli/track/TrackState.h"
#include "cli/track/WorkFrame.h"

namespace ovalith::track {
namespace {

// Frames of the working size kept at once on a backward run.
constexpr size_t kBackwardBytes = 256u << 20;

}  // namespace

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
