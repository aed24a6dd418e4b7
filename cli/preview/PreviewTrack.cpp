// "Track from here" in the preview: a Tracker (cli/track) driven over the preview's own frames
// on a thread of its own, its path kept for the page to poll, and the origin's keys written
// once it ends.
//
// The frames come from the session's FrameSource one at a time under its lock, so a track and
// the viewer share one decoder: a clip read forward decodes on, and read backward seeks once
// per group of pictures (the source keeps the frames it decoded since the key frame). Memory
// stays at a frame and the path, whatever the clip's length.
#include "cli/preview/PreviewTrack.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ovalith {

using nlohmann::json;

namespace {

// The counter is shared by all sessions in the process and its first id is 1, so 0, which
// TrackStatus answers before any track, never names a real job.
long NextJobId() {
  static std::atomic<long> id{0};
  return ++id;
}

// Hundredths of a pixel, as the track command keys.
double Round(double v) { return std::round(v * 100) / 100; }

// One decimal, for messages only: 812.34 reads as 812.3. Keys go through Round instead.
std::string Text(double v) { return FormatNumber(std::round(v * 10) / 10); }

// The smallest box, in layer pixels, that the tracker takes: it follows frames reduced to
// WORKSIZE square pixels on the longer side, and a box there must round to 8 pixels each way.
std::array<double, 2> SmallestBox(const track::Layer& l, int workSize) {
  const double shownW = l.width * l.pixelAspect, shownH = l.height;
  const double s = std::min(1.0, workSize / std::max(shownW, shownH));
  const double fx = std::max(1.0, std::round(shownW * s)) / l.width;
  const double fy = std::max(1.0, std::round(shownH * s)) / l.height;
  constexpr double kLeast = 7.5;
  return {kLeast / fx, kLeast / fy};
}

}  // namespace

// Keys given as percentages are turned into layer pixels axis by axis: 50 percent of a 1920-pixel
// width gives 960. It reads animation_ without locking, so the caller must hold stateMutex_.
json PreviewSession::OriginPath() const {
  const KeySpec* origin = keys_.Find("origin");
  json path = json::array();
  if (!origin) return path;
  const int w = source_.image.width, h = source_.image.height;
  for (const ParamKey& k : animation_.KeysOf(*origin)) {
    if (!k.time.empty()) continue;  // not a frame yet
    const double x = k.value.percent[0] ? k.value.v[0] * w / 100 : k.value.v[0];
    const double y = k.value.percent[1] ? k.value.v[1] * h / 100 : k.value.v[1];
    path.push_back({k.frame, x, y});
  }
  return path;
}

json PreviewSession::TrackStart(const TrackAsk& ask) {
  std::lock_guard<std::mutex> slot(trackMutex_);
  if (track_) {
    std::lock_guard<std::mutex> l(track_->m);
    if (track_->state == "running")
      throw TrackBusy("a track is running already: stop it first (Stop, or Esc to cancel it)");
  }
  if (ask.direction != "forward" && ask.direction != "backward")
    throw UsageError("'direction' must be forward or backward, got '" +
                     ask.direction.substr(0, 40) + "'");
  const std::optional<track::Method> method = track::ParseMethod(ask.method);
  if (!method)
    throw UsageError("'method' must be csrt (accurate) or kcf (fast), got '" +
                     ask.method.substr(0, 40) + "'");
  const int step = ask.direction == "forward" ? 1 : -1;

  long long from = 0;
  std::array<double, 2> at{};
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!source_.frames)
      throw UsageError(
          "tracking follows a subject through a clip or a sequence: this is a still image");
    if (gesture_) throw UsageError("a drag is in progress: release the button first");
    from = frame_;
    at = OriginShown();
  }
  const long long to = step > 0 ? source_.last : source_.first;
  if (from == to)
    throw UsageError("frame " + std::to_string(from) + " is the " + (step > 0 ? "last" : "first") +
                     " frame: there is nothing to track " + (step > 0 ? "forward" : "backward") +
                     " from it");

  track::Layer layer;
  layer.width = source_.image.width;
  layer.height = source_.image.height;
  layer.pixelAspect = source_.setup.par.den > 0
                          ? static_cast<double>(source_.setup.par.num) / source_.setup.par.den
                          : 1.0;
  const std::string size = std::to_string(layer.width) + "x" + std::to_string(layer.height);
  if (at[0] < 0 || at[1] < 0 || at[0] >= layer.width || at[1] >= layer.height)
    throw UsageError("the origin " + Text(at[0]) + "," + Text(at[1]) + " lies outside the layer (" +
                     size + " pixels): put it on the subject first");
  track::Box box = track::DefaultBox(layer, at[0], at[1]);
  if (ask.boxW > 0 || ask.boxH > 0) {
    if (!(ask.boxW > 0 && ask.boxH > 0))
      throw UsageError("'box' must be a width and a height above 0, in layer pixels");
    if (ask.boxW > layer.width || ask.boxH > layer.height)
      throw UsageError("the box " + Text(ask.boxW) + "x" + Text(ask.boxH) +
                       " is larger than the layer (" + size + " pixels)");
    box.w = ask.boxW, box.h = ask.boxH;
  }
  const std::array<double, 2> least = SmallestBox(layer, track::TrackOptions{}.workSize);
  if (box.w < least[0] || box.h < least[1])
    throw UsageError("the box " + Text(box.w) + "x" + Text(box.h) +
                     " is too small to follow: make it at least " +
                     FormatNumber(std::ceil(least[0])) + "x" + FormatNumber(std::ceil(least[1])) +
                     " pixels (Box, beside Track from here)");

  auto job = std::make_unique<TrackJob>();
  job->id = NextJobId();
  job->from = from, job->to = to, job->step = step;
  job->method = *method;
  job->box = box;
  track::TrackOptions options;
  options.method = *method;
  job->tracker = std::make_unique<track::Tracker>(options, layer);
  Image first;
  {
    std::lock_guard<std::mutex> lock(inputMutex_);
    first = source_.frames->Frame(from, Depth::U8);
  }
  job->tracker->Start(first, box);
  track::Position p;
  p.frame = from, p.x = at[0], p.y = at[1];
  job->path.push_back(p);
  job->reached = from;
  track_.reset();  // the last one's thread has ended: it was not running
  track_ = std::move(job);
  TrackJob* j = track_.get();
  j->thread = std::thread([this, j] { RunTrack(*j); });
  return TrackJson(*j, 0);
}

bool PreviewSession::TrackJob::Take(track::Position p, long long f, const std::string& lostWhy) {
  p.frame = reached = f;
  if (p.status == track::Status::Bridged) {
    searching.push_back(p);
    return true;
  }
  if (p.status == track::Status::Tracked) {
    if (!searching.empty()) {
      // The bridged frames carry on the motion before the loss: where it would have put the
      // subject on this frame (one more frame's step) against where it was found corrects
      // them, linearly along the run.
      const track::Position& q1 = searching.back();
      const track::Position& q0 =
          searching.size() > 1 ? searching[searching.size() - 2] : path.back();
      const double ex = p.x - (2 * q1.x - q0.x), ey = p.y - (2 * q1.y - q0.y);
      const double n = static_cast<double>(searching.size() + 1);
      for (size_t i = 0; i < searching.size(); ++i) {
        const double k = static_cast<double>(i + 1) / n;
        searching[i].x += ex * k;
        searching[i].y += ey * k;
      }
      const long long a = searching.front().frame, b = searching.back().frame;
      bridged.emplace_back(std::min(a, b), std::max(a, b));
      std::sort(bridged.begin(), bridged.end());
      path.insert(path.end(), searching.begin(), searching.end());
      searching.clear();
    }
    path.push_back(p);
    return true;
  }
  // Lost: on this frame, or on the frames searched since the loss.
  const bool cut = lostWhy.rfind(track::Tracker::kCut, 0) == 0;
  // Going back, the shot that begins is the one of the frame before this.
  if (cut) cuts.push_back(step > 0 ? f : f + 1);
  searching.push_back(p);
  EndSearch(lostWhy);
  return false;
}

void PreviewSession::TrackJob::EndSearch(const std::string& lostWhy) {
  const long long a = searching.front().frame, b = searching.back().frame;
  lostAt = a;
  lostFrames = {std::min(a, b), std::max(a, b)};
  why = lostWhy;
  searching.clear();
}

void PreviewSession::RunTrack(TrackJob& j) {
  std::string state, failure;
  bool stopped = false;
  long long f = j.from + j.step;
  try {
    for (; j.step > 0 ? f <= j.to : f >= j.to; f += j.step) {
      if ((stopped = j.stop)) break;
      Image img;
      {
        std::lock_guard<std::mutex> lock(inputMutex_);
        img = source_.frames->Frame(f, Depth::U8);
      }
      const track::Position p = j.tracker->Follow(img);
      std::lock_guard<std::mutex> l(j.m);
      if (!j.Take(p, f, j.tracker->whyLost())) {
        state = "lost";
        break;
      }
    }
    if (state.empty() && !stopped) {
      std::lock_guard<std::mutex> l(j.m);
      if (!j.searching.empty()) {
        j.EndSearch(j.tracker->whyLost());
        state = "lost";
      }
    }
  } catch (const std::exception& e) {
    state = "failed";
    failure = "frame " + std::to_string(f) + " could not be tracked: " + e.what();
  }
  // A stop that comes after the last frame finds the track done.
  if (state.empty()) state = stopped ? (j.keep ? "stopped" : "cancelled") : "done";
  j.tracker.reset();
  if (state != "cancelled") WriteTrackKeys(j);

  std::lock_guard<std::mutex> l(j.m);
  const long long last = j.path.back().frame;
  j.searching.clear();  // a stop in a search: those frames were not found again
  const std::string keysEnd = "; the keys end at frame " + std::to_string(last);
  long long bridged = 0;
  for (const auto& [lo, hi] : j.bridged) bridged += hi - lo + 1;
  const std::string bridgedText =
      bridged == 0 ? ""
                   : " (" + std::to_string(bridged) + (bridged == 1 ? " frame" : " frames") +
                         " bridged where the subject was lost and found again)";
  if (state == "done")
    j.message = "Tracked frames " + std::to_string(std::min(j.from, last)) + "-" +
                std::to_string(std::max(j.from, last)) + ": " + std::to_string(j.path.size()) +
                " keys of the origin written" + bridgedText;
  else if (state == "lost")
    j.message = "The track was lost on frame " + std::to_string(*j.lostAt) +
                (j.step < 0 ? " (going back)" : "") + ": " + j.why +
                (j.lostFrames.first < j.lostFrames.second
                     ? "; not found again in frames " + std::to_string(j.lostFrames.first) + "-" +
                           std::to_string(j.lostFrames.second)
                     : "") +
                keysEnd + bridgedText;
  else if (state == "stopped")
    j.message = "Tracking stopped" + keysEnd;
  else if (state == "cancelled")
    j.message = "Tracking cancelled: the origin is as it was";
  else
    j.message = failure + keysEnd;
  j.state = state;
}

// The path is copied and the job's lock released before stateMutex_ is taken; the job's lock is
// then taken again inside it. Keep that order, state before job, wherever both are held.
void PreviewSession::WriteTrackKeys(TrackJob& j) {
  std::vector<track::Position> path;
  {
    std::lock_guard<std::mutex> l(j.m);
    path = j.path;
  }
  const KeySpec* origin = keys_.Find("origin");
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The path runs in one direction, so its two ends are its lowest and highest frames, swapped
  // when tracking backward.
  const long long lo = std::min(path.front().frame, path.back().frame);
  const long long hi = std::max(path.front().frame, path.back().frame);
  // The frames tracked get the track's keys; keys on either side of them stay.
  std::vector<long long> old;
  for (const ParamKey& k : animation_.KeysOf(*origin))
    if (k.time.empty() && k.frame >= lo && k.frame <= hi) old.push_back(k.frame);
  // Percentages stay percentages: ValueFor looks at the origin as it was given.
  std::vector<ParamKey> keys;
  for (const track::Position& p : path) {
    Settings s = settings_;
    s.origin = std::array<double, 2>{Round(p.x), Round(p.y)};
    ParamKey k;
    k.frame = p.frame;
    k.value = ValueFor(*origin, s);
    k.interpolation = Interpolation::Linear;
    keys.push_back(k);
  }
  // The old keys go only after the new values are worked out, since ValueFor needs the origin as
  // it was given to choose between pixels and percentages.
  for (long long f : old) animation_.RemoveKey(*origin, f);
  for (const ParamKey& k : keys) animation_.SetKey(*origin, k, true);
  // The settings on screen are evaluated again from the new keys, and the version moves on so that
  // a render asked for the earlier values answers null.
  Evaluate();
  ++version_;
  std::lock_guard<std::mutex> l(j.m);
  j.keysFirst = lo;
  j.keysLast = hi;
}

json PreviewSession::TrackJson(const TrackJob& j, size_t since) const {
  std::lock_guard<std::mutex> l(j.m);
  json path = json::array();
  for (size_t i = since; i < j.path.size(); ++i)
    path.push_back({j.path[i].frame, j.path[i].x, j.path[i].y});
  json out = {{"job", j.id},
              {"running", j.state == "running"},
              {"state", j.state},
              {"direction", j.step > 0 ? "forward" : "backward"},
              {"method", track::MethodName(j.method)},
              {"from", j.from},
              {"to", j.to},
              {"frame", j.path.back().frame},
              {"count", j.path.size()},
              {"total", std::llabs(j.to - j.from) + 1},
              {"box", {j.box.w, j.box.h}},
              {"path", std::move(path)}};
  out["reached"] = j.reached;
  json bridged = json::array();
  for (const auto& [lo, hi] : j.bridged) bridged.push_back({lo, hi});
  out["bridged"] = std::move(bridged);
  out["cuts"] = j.cuts;
  if (!j.searching.empty())
    out["searching"] = {{"from", j.searching.front().frame}, {"frames", j.searching.size()}};
  if (j.lostAt)
    out["lost"] = {{"frame", *j.lostAt},
                   {"why", j.why},
                   {"frames", {j.lostFrames.first, j.lostFrames.second}}};
  if (!j.message.empty()) out["message"] = j.message;
  if (j.keysFirst)
    out["keys"] = {{"count", j.path.size()}, {"first", *j.keysFirst}, {"last", *j.keysLast}};
  return out;
}

json PreviewSession::TrackStatus(size_t since) {
  std::lock_guard<std::mutex> slot(trackMutex_);
  if (!track_) return {{"job", 0}, {"running", false}, {"state", "none"}, {"path", json::array()}};
  return TrackJson(*track_, since);
}

json PreviewSession::TrackStop(bool keep) {
  std::lock_guard<std::mutex> slot(trackMutex_);
  if (!track_) throw UsageError("no track is running");
  TrackJob& j = *track_;
  bool running;
  {
    std::lock_guard<std::mutex> l(j.m);
    running = j.state == "running";
  }
  // One that ended first is answered as it ended; a running one ends within a frame's fetch
  // and tracking. TrackJson takes the job's lock itself.
  if (running) {
    j.keep = keep;
    j.stop = true;
    if (j.thread.joinable()) j.thread.join();
  }
  return TrackJson(j, 0);
}

}  // namespace ovalith
