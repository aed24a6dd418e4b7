// The state of a "Track from here" (PreviewSession::TrackStart): shared by the session's
// own file, which owns it, and the one that runs it.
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

  mutable std::mutex m;               // everything below
  std::vector<track::Position> path;  // in the order tracked, the starting frame first
  std::string state = "running";
  std::optional<long long> lostAt;
  std::string why;      // of a lost track
  std::string message;  // once it ended
  std::optional<long long> keysFirst, keysLast;

  ~TrackJob() {
    keep = false;
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace ovalith
