#include "cli/render/Sequence.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli/files/Errors.h"
#include "cli/render/KeptWorlds.h"
#include "cli/render/Scheduler.h"

namespace ovalith {
namespace {

// Bytes of memory handed out to the frames in flight. A frame larger than the whole budget
// waits until it runs alone.
class MemoryBudget {
 public:
  explicit MemoryBudget(double total) : total_(total) {}
  double Acquire(double bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    const double take = std::min(bytes, total_);
    freed_.wait(lock, [&] { return used_ + take <= total_; });
    used_ += take;
    return take;
  }
  void Release(double taken) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      used_ -= taken;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  double total_;
  double used_ = 0;
};

// What a worker keeps from frame to frame: the file's pixels, the worlds and the result of
// the last frame, whose buffers the next frame of the same size reuses.
struct Kept {
  std::vector<unsigned char> input;
  KeptWorlds worlds;
  Image result;
};

// Returns false when the frame was skipped.
bool RenderOne(headless::Host& host, const KeyTable& keys, const FrameJob& job, const RunPlan& plan,
               MemoryBudget& budget, Kept& kept) {
  if (plan.skipExisting && UpToDate(job.out, job.in, plan.preset)) return false;
  const ImageInfo info = ProbeImage(job.in, plan.maxPixels);
  const double taken = budget.Acquire(FrameWorkingSet(info.width, info.height, plan.setup.depth));
  struct Give {
    MemoryBudget& b;
    double t;
    ~Give() { b.Release(t); }
  } give{budget, taken};
  try {
    Image input = ReadImage(job.in, plan.setup.depth, plan.maxPixels, &kept.input);
    RenderSetup setup = plan.setup;
    setup.fullWidth = input.width;
    setup.fullHeight = input.height;
    if (setup.downsample > 1) input = Downsample(input, setup.downsample);
    const Settings settings =
        plan.animation.At(static_cast<double>(job.frame), setup.fullWidth, setup.fullHeight);
    kept.worlds.RenderInto(host, keys, input, settings, setup, Quoted(job.in), kept.result);
    // Replacing is asked for by -y, or by --skip-existing for an output older than its input.
    Image output = WithSourceOf(std::move(kept.result), std::move(input));
    WriteImage(output, job.out, *plan.writes, plan.output);
    kept.result.bytes = std::move(output.bytes);
    kept.input = std::move(input.bytes);
  } catch (const std::bad_alloc&) {
    throw RunError(Quoted(job.in) + " (" + std::to_string(info.width) + "x" +
                   std::to_string(info.height) +
                   ") does not fit in memory: render with fewer --threads, or free memory");
  }
  return true;
}

}  // namespace

Image WithSourceOf(Image rendered, Image&& input) {
  rendered.source = std::move(input.source);
  rendered.extraCount = input.extraCount;
  rendered.extras = std::move(input.extras);
  return rendered;
}

bool UpToDate(const std::string& out, const std::string& in, const std::string& preset) {
  struct stat o {
  }, i{};
  if (::stat(out.c_str(), &o) != 0 || ::stat(in.c_str(), &i) != 0) return false;
  const auto newer = [](const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
  };
  if (!newer(o, i)) return false;
  struct stat p {};
  return preset.empty() || ::stat(preset.c_str(), &p) != 0 || newer(o, p);
}

double FrameWorkingSet(int width, int height, Depth depth) {
  const double sample = static_cast<double>(headless::BytesPerSample(depth));
  return static_cast<double>(width) * height * 4 * sample * 5;
}

void RenderFrames(const LoadedModule& module, const FrameJobs& jobs, const RunPlan& plan) {
  if (!plan.writes) throw std::logic_error("a sequence rendered without a plan of its files");
  if (jobs.count == 0) return;
  const unsigned cores =
      plan.threads ? plan.threads : std::max(1u, std::thread::hardware_concurrency());
  // Each worker keeps a frame's buffers between frames, so there are no more workers than
  // frames of the first one's size fit in the budget (the frames in flight stay within it
  // whatever their sizes, as each takes its share); the cores left over go to the host's
  // threads within each frame. A first frame that cannot be read fails in its turn.
  std::uint64_t byMemory = cores;
  try {
    const ImageInfo first = ProbeImage(jobs.at(0).in, plan.maxPixels);
    byMemory = static_cast<std::uint64_t>(std::max(
        1.0, plan.memoryBudget / FrameWorkingSet(first.width, first.height, plan.setup.depth)));
  } catch (const std::exception&) {
  }
  const unsigned workers = static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({jobs.count, cores, byMemory})));
  RunPlan perWorker = plan;
  perWorker.setup.threads = std::max(1u, cores / workers);

  struct Failure {
    long long frame;
    std::string message;
    bool usage;
  };
  // A frame is no more than its index until a worker takes it: the memory a frame needs is
  // taken from the budget by the worker, from the frame's own size, and given back when written.
  struct Item {
    std::uint64_t index = 0;
    enum { Pending, Written, Skipped, Failed } state = Pending;
  };
  constexpr size_t kQueued = 2;  // frames waiting beside those in the workers' hands
  using Scheduler = FrameScheduler<Item, Kept>;
  Scheduler scheduler(module, plan.setup.app, workers, workers + kQueued);
  ProgressPrinter progress(jobs.count, false,
                           ProgressStyle::Sequence(plan.progress, !plan.progressLines));
  MemoryBudget budget(plan.memoryBudget);
  std::mutex mutex;
  std::vector<Failure> failures;
  // Under the mutex: frames written or skipped, as the workers finish them.
  std::uint64_t done = 0, skipped = 0;

  const auto produce = [&](Scheduler& s) {
    for (std::uint64_t i = 0; i < jobs.count; ++i)
      if (!s.EmitFrame(Item{i})) return;
  };
  const auto shade = [&](Scheduler::Worker& worker, Item& item) {
    FrameJob job;
    try {
      job = jobs.at(item.index);
      const bool rendered =
          RenderOne(worker.host, module.keys, job, perWorker, budget, worker.state);
      item.state = rendered ? Item::Written : Item::Skipped;
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      if (!rendered) ++skipped;
    } catch (const std::exception& e) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back({job.frame, e.what(), dynamic_cast<const UsageError*>(&e) != nullptr});
      }
      item.state = Item::Failed;
      // The frames in the other workers' hands are finished; no other is begun.
      if (!plan.keepGoing) scheduler.Stop();
    }
  };
  // The line counts the frames written or skipped as they come back in order, never ahead of the
  // files on disk, at the rhythm of ProgressStyle. A run stopped by a failure ends with the
  // count of every frame finished, those still in the workers' hands included.
  std::uint64_t shownDone = 0, shownSkipped = 0;
  if (plan.progress) progress.Update(0, 0, true);  // at once, so that a run shows it started
  scheduler.Run(produce, shade, [&](Item& item) {
    if (!plan.progress || item.state == Item::Failed) return;
    ++shownDone;
    if (item.state == Item::Skipped) ++shownSkipped;
    progress.Update(shownDone, shownSkipped);
  });
  // A log's last line (a bar's is drawn as it ends) counts every frame finished.
  if (plan.progress && plan.progressLines) progress.Update(done, skipped, true);
  progress.EndBar(done, skipped);

  const std::uint64_t written = done - skipped;
  if (jobs.count > 1 && (failures.empty() || plan.keepGoing)) {
    ProgressPrinter::Summary(
        SequenceSummary(jobs.count, written, skipped, failures.size(), progress.Elapsed()));
  }
  if (failures.empty()) return;
  std::sort(failures.begin(), failures.end(),
            [](const Failure& a, const Failure& b) { return a.frame < b.frame; });
  if (plan.keepGoing && jobs.count > 1) {
    std::string message = std::to_string(failures.size()) + " of " + std::to_string(jobs.count) +
                          " frames failed (" + std::to_string(written) + " written" +
                          (skipped ? ", " + std::to_string(skipped) + " skipped" : "") +
                          ", each complete):";
    for (const Failure& f : failures)
      message += "\n  frame " + std::to_string(f.frame) + ": " + f.message;
    throw RunError(message);
  }
  const std::string writtenText = std::to_string(written) + " of " + std::to_string(jobs.count) +
                                  " frame" + (jobs.count == 1 ? "" : "s") + " written";
  const Failure* first = &failures.front();
  std::string message = first->message;
  if (jobs.count > 1)
    message = "frame " + std::to_string(first->frame) + " failed: " + message + " (" + writtenText +
              (skipped ? ", " + std::to_string(skipped) + " skipped" : "") + ", each complete)";
  if (first->usage) throw UsageError(message);
  throw RunError(message);
}

}  // namespace ovalith
