// Rendering a list of frames: each frame read, rendered and written on its own, several at once
// where cores and memory allow, each worker with a Host of its own. A frame's output appears
// only once complete (WriteImage), so the frames written before a failure or an interrupt stay
// valid. Frames are taken in order from a FrameJobs, which makes each job when it is due, so a
// long range costs no memory up front. Memory: every frame's size is read from its header
// before it is read, and the frames in flight together stay within a budget (one frame always
// runs, whatever its size).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/Effect.h"
#include "cli/Images.h"

namespace ovalith {

struct FrameJob {
  long long frame = 0;
  std::string in, out;
};

struct FrameJobs {
  std::uint64_t count = 0;
  std::function<FrameJob(std::uint64_t)> at;  // 0 <= index < count
};

struct RunPlan {
  Settings settings;
  RenderSetup setup;     // fullWidth / fullHeight are filled per frame
  unsigned threads = 0;  // all workers together; 0: one per hardware thread
  bool force = false;
  bool progress = false;  // draw a progress bar on stderr
  std::uint64_t maxPixels = kDefaultMaxPixels;
  double memoryBudget = 2.0 * 1024 * 1024 * 1024;  // bytes for the frames in flight
};

// Returns when every frame is written. Throws the error of the lowest-numbered frame that
// failed (RunError or UsageError), its message naming that frame and how many were written.
void RenderFrames(const std::shared_ptr<headless::Module>& module, const FrameJobs& jobs,
                  const RunPlan& plan);

// The memory one frame of WIDTH x HEIGHT takes while it renders: the file's pixels, the
// reduced layer, the input and output worlds and the result.
double FrameWorkingSet(int width, int height, Depth depth);

}  // namespace ovalith
