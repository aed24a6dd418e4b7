/*
 * Runs a job on all workers by raising a generation number under mutex_ and then waiting for busy_
 * to reach zero. Each worker remembers the last generation it served, so it runs a job once and
 * cannot miss one posted before it began waiting. The caller's function is held only by pointer,
 * which works because RunOnAll outlasts its use.
 */
#include "headless/ThreadPool.h"

namespace headless {

ThreadPool::ThreadPool(unsigned size) {
  for (unsigned w = 1; w < size; ++w) workers_.emplace_back([this, w] { WorkerLoop(w); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::RunOnAll(const std::function<void(unsigned)>& job) {
  // A job must not call RunOnAll on its own pool, or it would wait here for itself.
  std::lock_guard<std::mutex> run(run_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    busy_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  job(0);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return busy_ == 0; });
  job_ = nullptr;
}

void ThreadPool::WorkerLoop(unsigned worker) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
    }
    (*job)(worker);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
    finished_.notify_one();
  }
}

}  // namespace headless
