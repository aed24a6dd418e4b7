/*
 * Renders a batch of frames on several worker threads, each with a host of its own. RenderFrames
 * starts the workers, which draw frame indices from a shared counter and pass each job to
 * RenderOne to read, render and write. A shared MemoryBudget holds a frame back until its
 * estimated memory is free. The first error stops the handing out of frames, while frames already
 * begun run to their end. The calling thread draws the progress, joins the workers and then throws
 * the failure with the lowest frame number.
 */
#include "cli/Runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "cli/Errors.h"

namespace ovalith {
namespace {

// Bytes of memory handed out to the frames in flight. A frame larger than the whole budget
// waits until it runs alone.
class MemoryBudget {
 public:
  explicit MemoryBudget(double total) : total_(total) {}
  // Returns the amount really taken, which is what Release must get back. With a total of 2 GB, a
  // 3 GB frame takes 2 GB and so waits until used_ is 0.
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
    // Waiters need different amounts, so all are woken to test for themselves.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  double total_;
  double used_ = 0;
};

void DrawProgress(std::uint64_t done, std::uint64_t total) {
  constexpr std::uint64_t kWidth = 30;
  // Whole-number division: 7 of 20 frames gives 210 / 20 = 10 marks. A total of 0 shows a full bar
  // instead of dividing by zero.
  const std::uint64_t filled = total ? done * kWidth / total : kWidth;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\rrendering [%s] %llu/%llu frames", bar.c_str(),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void RenderOne(headless::Host& host, const FrameJob& job, const RunPlan& plan,
               MemoryBudget& budget) {
  // The size is needed before the pixels are read, so that the budget is held by the time
  // ReadImage allocates.
  const ImageInfo info = ProbeImage(job.in, plan.maxPixels);
  const double taken = budget.Acquire(FrameWorkingSet(info.width, info.height, plan.setup.depth));
  // Returns the budget even when a step throws. The images live inside the try block, so their
  // memory is freed before the budget is given back.
  struct Give {
    MemoryBudget& b;
    double t;
    ~Give() { b.Release(t); }
  } give{budget, taken};
  try {
    Image input = ReadImage(job.in, plan.setup.depth, plan.maxPixels);
    RenderSetup setup = plan.setup;
    // Taken before Downsample replaces input, so these stay the full-resolution size.
    setup.fullWidth = input.width;
    setup.fullHeight = input.height;
    if (setup.downsample > 1) input = Downsample(input, setup.downsample);
    const Image output = RenderImage(host, input, plan.settings, setup, "'" + job.in + "'");
    WriteImage(output, job.out, plan.force);
  } catch (const std::bad_alloc&) {
    throw RunError("'" + job.in + "' (" + std::to_string(info.width) + "x" +
                   std::to_string(info.height) +
                   ") does not fit in memory: render with fewer --threads, or free memory");
  }
}

}  // namespace

// Estimated bytes for one frame: 1920x1080 at U16 gives 2,073,600 * 4 * 2 * 5 = 82,944,000. The
// cast of width makes the whole product a double, so large sizes do not overflow an int.
double FrameWorkingSet(int width, int height, Depth depth) {
  const double sample = depth == Depth::U8 ? 1 : depth == Depth::U16 ? 2 : 4;
  return static_cast<double>(width) * height * 4 * sample * 5;
}

void RenderFrames(const std::shared_ptr<headless::Module>& module, const FrameJobs& jobs,
                  const RunPlan& plan) {
  if (jobs.count == 0) return;
  const unsigned cores =
      plan.threads ? plan.threads : std::max(1u, std::thread::hardware_concurrency());
  // No more workers than frames; the cores left over go to each render. With 16 cores, 3 frames
  // get 3 workers of 5 threads each, and 100 frames get 16 workers of one.
  const unsigned workers = static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(jobs.count, cores)));
  RunPlan perWorker = plan;
  perWorker.setup.threads = std::max(1u, cores / workers);

  std::vector<std::unique_ptr<headless::Host>> hosts;
  // All hosts are made before the first thread starts, so the vector no longer changes while
  // workers index it, and a failure here leaves no thread to join.
  for (unsigned i = 0; i < workers; ++i) hosts.push_back(NewHost(module, plan.setup.app));

  struct Failure {
    long long frame;
    std::string message;
    bool usage;
  };
  MemoryBudget budget(plan.memoryBudget);
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Failure> failures;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  unsigned running = workers;

  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // next++ gives each index to one worker only. stop is tested first, so after a failure no
      // further index is taken.
      for (std::uint64_t i; !stop && (i = next++) < jobs.count;) {
        FrameJob job;
        try {
          job = jobs.at(i);
          RenderOne(*hosts[w], job, perWorker, budget);
          ++done;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex);
          // Only the text crosses to the calling thread, so the kind of error is kept beside it to
          // throw the matching type later.
          failures.push_back({job.frame, e.what(), dynamic_cast<const UsageError*>(&e) != nullptr});
          stop = true;
        }
        wake.notify_all();
      }
      // Counted down under the mutex, so the calling thread cannot miss the last wake-up between
      // its test of running and its wait.
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      wake.notify_all();
    });
  }

  // A value no count reaches, so the first wake-up draws the bar even at 0 frames.
  std::uint64_t shown = ~std::uint64_t{0};
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      // A wake-up may stand for several finished frames or none; the bar is redrawn only when done
      // has changed.
      wake.wait(lock);
      if (plan.progress && done != shown) {
        shown = done;
        DrawProgress(shown, jobs.count);
      }
    }
  }
  for (auto& t : threads) t.join();
  // DrawProgress ends the line only at the full count; a run that stopped short needs it here,
  // before the error text.
  if (plan.progress && shown != jobs.count) std::fputc('\n', stderr);

  if (failures.empty()) return;
  const std::string written = std::to_string(done.load()) + " of " + std::to_string(jobs.count) +
                              " frame" + (jobs.count == 1 ? "" : "s") + " written";
  // Several workers can fail before they see stop, and in any order; the lowest frame number is
  // the one reported.
  const auto first =
      std::min_element(failures.begin(), failures.end(),
                       [](const Failure& a, const Failure& b) { return a.frame < b.frame; });
  std::string message = first->message;
  if (jobs.count > 1)
    message = "frame " + std::to_string(first->frame) + " failed: " + message + " (" + written +
              ", each complete)";
  if (first->usage) throw UsageError(message);
  throw RunError(message);
}

}  // namespace ovalith
