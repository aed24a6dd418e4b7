// A fixed set of worker threads that run one job at a time on all of them. The calling thread
// takes part as worker 0, so a pool of size 1 has no threads of its own. Internal to headless/.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace headless {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned size);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Runs job(worker) once on every worker and returns when all have returned. Calls from
  // several threads are served one after another.
  void RunOnAll(const std::function<void(unsigned worker)>& job);

 private:
  void WorkerLoop(unsigned worker);

  std::vector<std::thread> workers_;
  std::mutex run_mutex_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(unsigned)>* job_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool stopping_ = false;
};

}  // namespace headless
