/*
 * Renders a numbered set of frames to files on several threads. RenderFrames gives each worker a
 * host of its own, and the workers take frame indices from a shared counter until it runs out or a
 * failure stops them. RenderOne carries one frame from skip check through reading and shading to
 * writing, holding a share of the MemoryBudget meanwhile. Counts and failures change under one
 * mutex, while the calling thread sleeps on a condition variable and draws the progress. Once all
 * workers are joined it prints the summary and turns failures into one exception.
 */
#include "cli/render/Runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "cli/files/Errors.h"

namespace ovalith {
namespace {

// Bytes of memory handed out to the frames in flight. A frame larger than the whole budget
// waits until it runs alone.
class MemoryBudget {
 public:
  explicit MemoryBudget(double total) : total_(total) {}
  // Returns the amount really taken, which is what Release must be given. With a total of 8 a
  // request for 10 takes 8, and so waits until nothing else is in use; unclamped, it would wait
  // forever.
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
    // Waiters ask for different amounts, so all are woken: a single one might still not fit while
    // another would.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  double total_;
  double used_ = 0;
};

// Returns false when the frame was skipped.
bool RenderOne(headless::Host& host, const FrameJob& job, const RunPlan& plan,
               MemoryBudget& budget) {
  // Tested before the file is probed or memory is taken, so a frame that is up to date costs only
  // the time checks.
  if (plan.skipExisting && UpToDate(job.out, job.in, plan.preset)) return false;
  const ImageInfo info = ProbeImage(job.in, plan.maxPixels);
  const double taken = budget.Acquire(FrameWorkingSet(info.width, info.height, plan.setup.depth));
  // Gives the share back on every way out, exceptions included. It is declared outside the try
  // block, so both images are destroyed before the memory counts as free.
  struct Give {
    MemoryBudget& b;
    double t;
    ~Give() { b.Release(t); }
  } give{budget, taken};
  try {
    Image input = ReadImage(job.in, plan.setup.depth, plan.maxPixels);
    RenderSetup setup = plan.setup;
    // Taken before downsampling, so the setup carries the size of the image as read.
    setup.fullWidth = input.width;
    setup.fullHeight = input.height;
    if (setup.downsample > 1) input = Downsample(input, setup.downsample);
    Image output = RenderImage(host, input, plan.settings, setup, "'" + job.in + "'");
    // Replacing is asked for by -y, or by --skip-existing for an output older than its input.
    WriteImage(WithSourceOf(std::move(output), std::move(input)), job.out,
               plan.force || plan.skipExisting, plan.output);
  } catch (const std::bad_alloc&) {
    throw RunError("'" + job.in + "' (" + std::to_string(info.width) + "x" +
                   std::to_string(info.height) +
                   ") does not fit in memory: render with fewer --threads, or free memory");
  }
  return true;
}

}  // namespace

// Moves the source data and the extras out of INPUT, which must not be used for them afterwards;
// the pixels stay those of RENDERED.
Image WithSourceOf(Image rendered, Image&& input) {
  rendered.source = std::move(input.source);
  rendered.extraCount = input.extraCount;
  rendered.extras = std::move(input.extras);
  return rendered;
}

// False when either file cannot be examined or when the times are equal, so a doubtful frame is
// rendered again. A preset that is unnamed or cannot be examined has no say.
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
  const double sample = depth == Depth::U8 ? 1 : depth == Depth::U16 ? 2 : 4;
  // The first factor is a double, so large sizes do not overflow int. A 1920x1080 frame at U16
  // comes to 1920 * 1080 * 4 * 2 * 5 = 82,944,000 bytes.
  return static_cast<double>(width) * height * 4 * sample * 5;
}

void RenderFrames(const std::shared_ptr<headless::Module>& module, const FrameJobs& jobs,
                  const RunPlan& plan) {
  if (jobs.count == 0) return;
  const unsigned cores =
      plan.threads ? plan.threads : std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers =
      static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(jobs.count, cores)));
  RunPlan perWorker = plan;
  // Cores beyond the number of workers go to threads within each frame: 4 frames on 16 cores run
  // as 4 workers of 4 threads, 100 frames as 16 workers of one.
  perWorker.setup.threads = std::max(1u, cores / workers);

  std::vector<std::unique_ptr<headless::Host>> hosts;
  // All hosts are made before any thread starts, so an exception here leaves no thread to join.
  for (unsigned i = 0; i < workers; ++i) hosts.push_back(NewHost(module, plan.setup.app));

  struct Failure {
    long long frame;
    std::string message;
    bool usage;
  };
  ProgressPrinter progress(jobs.count, false,
                           ProgressStyle::Sequence(plan.progress, !plan.progressLines));
  MemoryBudget budget(plan.memoryBudget);
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Failure> failures;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  // Under the mutex: frames written or skipped, and workers still running.
  std::uint64_t done = 0, skipped = 0;
  unsigned running = workers;

  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // The increment is atomic, so no two workers get the same index. STOP is read before an
      // index is taken; frames already begun are finished.
      for (std::uint64_t i; !stop && (i = next++) < jobs.count;) {
        // Declared outside the try block so that the handler can name the frame.
        FrameJob job;
        try {
          job = jobs.at(i);
          const bool rendered = RenderOne(*hosts[w], job, perWorker, budget);
          std::lock_guard<std::mutex> lock(mutex);
          ++done;
          if (!rendered) ++skipped;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex);
          // Only the text outlives the handler, so whether it was a UsageError is noted here for
          // the throw at the end.
          failures.push_back({job.frame, e.what(), dynamic_cast<const UsageError*>(&e) != nullptr});
          if (!plan.keepGoing) stop = true;
        }
        wake.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex);
      // Changed under the mutex, so the waiting thread cannot miss the last worker's exit between
      // its test and its sleep.
      --running;
      wake.notify_all();
    });
  }

  // The bar is drawn after every frame that is written or skipped, counted under the same lock
  // as the count changes, so it never falls behind the files on disk.
  std::uint64_t shown = ~std::uint64_t{0};
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // SHOWN starts at a value DONE does not have, so the first pass draws a count of zero at
      // once. Frames that finish close together may share one redraw.
      wake.wait(lock, [&] { return running == 0 || (plan.progress && done != shown); });
      if (plan.progress && done != shown) {
        shown = done;
        progress.Update(done, skipped);
      }
      // Tested after drawing, so the last count is shown before the loop ends.
      if (running == 0) break;
    }
  }
  // From here on no worker is left, and the counts and failures are read without the lock.
  for (auto& t : threads) t.join();
  progress.EndBar(done, skipped);

  const std::uint64_t written = done - skipped;
  if (jobs.count > 1 && (failures.empty() || plan.keepGoing)) {
    ProgressPrinter::Summary(
        SequenceSummary(jobs.count, written, skipped, failures.size(), progress.Elapsed()));
  }
  if (failures.empty()) return;
  // Failures were stored in the order they happened, which varies with thread timing; sorting
  // makes the report follow frame order.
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
  // Several workers may have failed before the stop took hold; only the lowest frame among them is
  // reported. A run of a single frame keeps its message as it was.
  const Failure* first = &failures.front();
  std::string message = first->message;
  if (jobs.count > 1)
    message = "frame " + std::to_string(first->frame) + " failed: " + message + " (" + writtenText +
              (skipped ? ", " + std::to_string(skipped) + " skipped" : "") + ", each complete)";
  if (first->usage) throw UsageError(message);
  throw RunError(message);
}

}  // namespace ovalith
