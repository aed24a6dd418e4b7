#include "Runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Errors.h"

namespace ovalith {
namespace {

// Set by the signal handler; read by the thread that watches the workers.
std::atomic<int> g_signal{0};

extern "C" void OnSignal(int sig) {
  g_signal.store(sig);
  std::signal(sig, SIG_DFL);  // a second one ends the process
}

// Installs the handlers for the duration of a run.
class SignalGuard {
 public:
  SignalGuard() {
    g_signal.store(0);
    previousInt_ = std::signal(SIGINT, OnSignal);
    previousTerm_ = std::signal(SIGTERM, OnSignal);
  }
  ~SignalGuard() {
    std::signal(SIGINT, previousInt_);
    std::signal(SIGTERM, previousTerm_);
  }

 private:
  void (*previousInt_)(int);
  void (*previousTerm_)(int);
};

// Keeps the frames in flight within a working-set budget: each holds the file's pixels, the
// reduced layer, the input and output worlds and the result.
unsigned MemoryBoundWorkers(const FrameJob& first, const RunPlan& plan) {
  constexpr double kBudget = 2.0 * 1024 * 1024 * 1024;
  double pixels = 1920.0 * 1080.0;
  try {
    const ImageInfo info = ProbeImage(first.in);
    pixels = static_cast<double>(info.width) * info.height;
  } catch (const std::exception&) {
    // The frame reports its own error when rendered.
  }
  const double sample = plan.setup.depth == Depth::U8 ? 1 : plan.setup.depth == Depth::U16 ? 2 : 4;
  const double perFrame = pixels * 4 * sample * 5;
  return static_cast<unsigned>(std::clamp(kBudget / perFrame, 1.0, 1024.0));
}

void DrawProgress(int done, int total) {
  constexpr int kWidth = 30;
  const int filled = total ? done * kWidth / total : kWidth;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  std::fprintf(stderr, "\rrendering [%s] %d/%d frames", bar.c_str(), done, total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void RenderOne(headless::Host& host, const FrameJob& job, const RunPlan& plan) {
  Image input = ReadImage(job.in, plan.setup.depth);
  RenderSetup setup = plan.setup;
  setup.fullWidth = input.width;
  setup.fullHeight = input.height;
  if (setup.downsample > 1) input = Downsample(input, setup.downsample);
  const Image output = RenderImage(host, input, plan.settings, setup, "'" + job.in + "'");
  WriteImage(output, job.out, plan.force);
}

}  // namespace

void RenderFrames(const std::shared_ptr<headless::Module>& module,
                  const std::vector<FrameJob>& jobs, const RunPlan& plan) {
  if (jobs.empty()) return;
  const unsigned cores =
      plan.threads ? plan.threads : std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = std::max(1u, std::min({static_cast<unsigned>(jobs.size()), cores,
                                                  MemoryBoundWorkers(jobs.front(), plan)}));
  RunPlan perWorker = plan;
  perWorker.setup.threads = std::max(1u, cores / workers);

  std::vector<std::unique_ptr<headless::Host>> hosts;
  for (unsigned i = 0; i < workers; ++i) hosts.push_back(NewHost(module, plan.setup.app));

  struct Failure {
    int frame;
    std::string message;
    bool usage;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Failure> failures;
  std::atomic<size_t> next{0};
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  unsigned running = workers;

  SignalGuard signals;
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (size_t i; !stop && (i = next++) < jobs.size();) {
        try {
          RenderOne(*hosts[w], jobs[i], perWorker);
          ++done;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(
              {jobs[i].frame, e.what(), dynamic_cast<const UsageError*>(&e) != nullptr});
          stop = true;
        }
        wake.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      wake.notify_all();
    });
  }

  int shown = -1;
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      wake.wait_for(lock, std::chrono::milliseconds(50));
      if (g_signal.load() && !cancelled) {
        cancelled = true;
        stop = true;
        for (auto& h : hosts) h->RequestCancel();
      }
      if (plan.progress && done != shown && !cancelled) {
        shown = done;
        DrawProgress(shown, static_cast<int>(jobs.size()));
      }
    }
  }
  for (auto& t : threads) t.join();
  if (plan.progress && shown != static_cast<int>(jobs.size())) std::fputc('\n', stderr);

  const std::string written = std::to_string(done.load()) + " of " + std::to_string(jobs.size()) +
                              " frame" + (jobs.size() == 1 ? "" : "s") + " written";
  if (cancelled)
    throw RunError("interrupted; " + written + (jobs.size() > 1 ? " (each complete)" : ""));
  if (failures.empty()) return;
  const auto first =
      std::min_element(failures.begin(), failures.end(),
                       [](const Failure& a, const Failure& b) { return a.frame < b.frame; });
  std::string message = first->message;
  if (jobs.size() > 1)
    message = "frame " + std::to_string(first->frame) + " failed: " + message + " (" + written +
              ", each complete)";
  if (first->usage) throw UsageError(message);
  throw RunError(message);
}

}  // namespace ovalith
