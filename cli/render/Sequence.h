// Rendering a list of frames: each frame read, rendered and written on its own, several at once
// where cores and memory allow, each worker with a Host of its own, through the frame scheduler
// clips use too (Scheduler.h). A frame's output appears
// only once complete (WriteImage), so the frames written before a failure or an interrupt stay
// valid, and a run can resume with skipExisting: a frame whose output is newer than its input
// (and the preset) is left as it is. A failing frame stops the run unless keepGoing, which
// renders the others and reports every failure at the end. Frames are taken in order from a
// FrameJobs, which makes each job when it is due, so a long range costs no memory up front. Memory:
// every frame's size is read from its header before it is read, and the frames in flight together
// stay within a budget (one frame always runs, whatever its size).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/image/Images.h"
#include "cli/module/Animation.h"
#include "cli/module/Module.h"
#include "cli/render/Budget.h"
#include "cli/render/Progress.h"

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
  Animation animation;         // evaluated at each job's frame; times already resolved
  RenderSetup setup;           // fullWidth / fullHeight are filled per frame
  unsigned threads = 0;        // all workers together; 0: one per hardware thread
  bool progress = false;       // draw a progress bar on stderr
  bool progressLines = false;  // one line per update (a log) rather than redrawing one line
  OutputChoice output;
  bool skipExisting = false;
  std::string preset;  // the preset file, which an output must also be newer than
  bool keepGoing = false;
  // The checked plan of the run's files (every output planned, with -y or --skip-existing as
  // leave to replace), through which every frame is written. Required.
  const WritePlan* writes = nullptr;
  std::uint64_t maxPixels = kDefaultMaxPixels;
  double memoryBudget = kFrameBudget;  // bytes for the frames in flight
};

// Returns when every frame is written (or skipped). A run of several frames that went through
// them all (every frame written or skipped, or with keepGoing failed) ends with SequenceSummary
// on stderr, as "ovalith: ..."; one stopped by a failure ends with that failure alone. Throws the
// error of the lowest-numbered frame that failed (RunError or UsageError), its message naming that
// frame and how many were written; with keepGoing, a RunError listing every failed frame.
void RenderFrames(const LoadedModule& module, const FrameJobs& jobs, const RunPlan& plan);

// The memory one frame of WIDTH x HEIGHT takes while it renders: the file's pixels, the
// reduced layer, the input and output worlds and the result.
double FrameWorkingSet(int width, int height, Depth depth);

// Whether OUT exists and was modified after IN and after PRESET (when given).
bool UpToDate(const std::string& out, const std::string& in, const std::string& preset);

// RENDERED (from RenderImage on INPUT) with INPUT's file header and extra channels, so that
// writing it keeps the input's layout and metadata.
Image WithSourceOf(Image rendered, Image&& input);

}  // namespace ovalith
