// The state of a "Track from here" (PreviewSession::TrackStart): shared by the session's
// own file, which owns it, and the one that runs it.
//
// Each frame's position comes with the tracker's status. Frames searched after a loss wait in
// `searching` until the search ends: found again, they join the path as a bridged run (their
// positions corrected to meet the subject found); not found, they are the lost frames, and the
// track ends at the last good frame. The path only grows, so the page can poll it from an index.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/preview/PreviewSession.h"
#include "cli/track/Track.h"

namespace ovalith {

struct PreviewSession::TrackJob {
  long id = 0;
  long long from = 0, to = 0;
  int step = 1;
  track::Method method = track::Method::Csrt;
  track::Box box;
  std::unique_ptr<track::Tracker> tracker;
  std::thread thread;
  std::atomic<bool> stop{false}, keep{true};

  mutable std::mutex m;                    // everything below
  std::vector<track::Position> path;       // in the order tracked, the starting frame first
  std::vector<track::Position> searching;  // bridged, not found again yet
  long long reached = 0;                   // the last frame looked at
  std::string state = "running";
  std::vector<std::pair<long long, long long>> bridged;  // runs found again, low to high frame
  std::vector<long long> cuts;                           // frames that begin a new shot
  std::optional<long long> lostAt;
  std::pair<long long, long long> lostFrames;  // searched without the subject, low to high
  std::string why;                             // of a lost track
  std::string message;                         // once it ended
  std::optional<long long> keysFirst, keysLast;

  // P, the tracker's on frame F, taken in under the lock; false when the track is lost there.
  bool Take(track::Position p, long long f, const std::string& lostWhy);
  // The search still going on at the last frame found nothing: the track is lost.
  void EndSearch(const std::string& lostWhy);

  ~TrackJob() {
    keep = false;
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace ovalith
