// Rendering a list of frames: each frame read, rendered and written on its own, several at once
// where cores and memory allow, each worker with a Host of its own. A frame's output appears
// only once complete (WriteImage), so the frames written before a failure or an interrupt stay
// valid. Ctrl-C (SIGINT) or SIGTERM cancels the renders in flight; a second one ends the
// process at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Effect.h"

namespace ovalith {

struct FrameJob {
  int frame = 0;
  std::string in, out;
};

struct RunPlan {
  Settings settings;
  RenderSetup setup;     // fullWidth / fullHeight are filled per frame
  unsigned threads = 0;  // all workers together; 0: one per hardware thread
  bool force = false;
  bool progress = false;  // draw a progress bar on stderr
};

// Returns when every frame is written. Throws the error of the lowest-numbered frame that
// failed (RunError or UsageError), its message naming that frame and how many were written.
void RenderFrames(const std::shared_ptr<headless::Module>& module,
                  const std::vector<FrameJob>& jobs, const RunPlan& plan);

}  // namespace ovalith
