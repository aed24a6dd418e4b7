// The frame scheduler of sequences and clips. One thread produces items in order (frames to
// render, and for a clip the packets that pass through untouched); several workers each shade
// a frame at a time with a Host of their own; the calling thread takes every item back in the
// order produced, so that a clip is encoded and a sequence counted in order. At most CAPACITY
// frames are between the producer and the consumer at once: memory grows neither with the
// run's length nor with the number of cores, and the caller sizes CAPACITY (and the workers)
// from its frame budget.
//
// Each worker owns what it keeps from frame to frame (its Worker: the host it shades with and a
// STATE of the caller's type, made on the worker's thread as the run starts and gone as it
// ends), as a decoder thread owns its context: no table of states indexed by worker beside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cli/module/Module.h"

namespace ovalith {

// A worker that keeps nothing of its own but its host.
struct NoWorkerState {};

template <class Item, class State = NoWorkerState>
class FrameScheduler {
 public:
  // What one worker holds through the run.
  struct Worker {
    headless::Host& host;
    State& state;
  };
  using StateMaker = std::function<std::unique_ptr<State>()>;

  // MAKESTATE makes each worker's state, on that worker's thread (a default-made State
  // without it).
  FrameScheduler(const LoadedModule& module, headless::HostApp app, unsigned workers,
                 size_t capacity, StateMaker makeState = nullptr)
      : workers_(workers), capacity_(capacity), makeState_(std::move(makeState)) {
    if (!makeState_) makeState_ = [] { return std::make_unique<State>(); };
    for (unsigned i = 0; i < workers; ++i) hosts_.push_back(NewHost(module, app));
  }

  // PRODUCE runs on its own thread and calls Emit for every item in order, then returns.
  // SHADE runs on the workers for every frame. CONSUME runs on this thread for every item in
  // order. The first exception of SHADE or CONSUME stops the run and is thrown from Run; one of
  // PRODUCE ends the source as its end does: the items it gave before are finished (so a
  // sequence holds all of them, whichever thread was quicker), then it is thrown.
  using Producer = std::function<void(FrameScheduler&)>;
  using Shader = std::function<void(Worker&, Item&)>;
  using Consumer = std::function<void(Item&)>;

  void Run(const Producer& produce, const Shader& shade, const Consumer& consume) {
    std::thread producer([&] {
      try {
        produce(*this);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        sourceError_ = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      producerDone_ = true;
      ready_.emplace(seq_++, Slot{Slot::End, Item{}});
      wake_.notify_all();
    });
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < workers_; ++w)
      workers.emplace_back([&, w] {
        std::unique_ptr<State> state;
        if (!Guard([&] { state = makeState_(); })) return;
        Worker worker{*hosts_[w], *state};
        for (;;) {
          std::optional<std::pair<std::int64_t, Item>> job;
          {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || !work_.empty() || producerDone_; });
            if (stop_ || (work_.empty() && producerDone_)) return;
            job = std::move(work_.front());
            work_.pop_front();
          }
          Guard([&] { shade(worker, job->second); });
          std::lock_guard<std::mutex> lock(mutex_);
          ready_.emplace(job->first, Slot{Slot::Frame, std::move(job->second)});
          wake_.notify_all();
        }
      });

    std::int64_t next = 0;
    for (;;) {
      Slot slot;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || ready_.count(next) > 0; });
        if (stop_) break;
        slot = std::move(ready_[next]);
        ready_.erase(next++);
      }
      if (slot.kind == Slot::End) break;
      if (!Guard([&] { consume(slot.item); })) break;
      if (slot.kind == Slot::Frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
        wake_.notify_all();
      }
    }
    Stop();
    producer.join();
    for (auto& t : workers) t.join();
    if (error_) std::rethrow_exception(error_);
    if (sourceError_) std::rethrow_exception(sourceError_);
  }

  // From the producer: a frame for the workers, waiting while the frames in flight are at
  // capacity. False once the run stops (a failure, Ctrl-C, or Stop).
  bool EmitFrame(Item item) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return stop_ || inFlight_ < capacity_; });
    if (stop_) return false;
    ++inFlight_;
    work_.emplace_back(seq_++, std::move(item));
    wake_.notify_all();
    return true;
  }

  // From the producer: an item that goes to the consumer in its place, unshaded.
  bool EmitOther(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.emplace(seq_++, Slot{Slot::Other, std::move(item)});
    wake_.notify_all();
    return !stop_;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // From the consumer: no more items are taken; the frames in the workers' hands finish.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }

 private:
  struct Slot {
    enum Kind { Frame, Other, End } kind = End;
    Item item;
  };

  // Runs F; the first exception of the run is kept and stops everything.
  template <class F>
  bool Guard(F&& f) {
    try {
      f();
      return true;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      stop_ = true;
      wake_.notify_all();
      return false;
    }
  }

  unsigned workers_;
  size_t capacity_;
  StateMaker makeState_;
  std::vector<std::unique_ptr<headless::Host>> hosts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::int64_t, Item>> work_;
  std::map<std::int64_t, Slot> ready_;
  std::int64_t seq_ = 0;
  size_t inFlight_ = 0;
  bool stop_ = false, producerDone_ = false;
  std::exception_ptr error_, sourceError_;
};

}  // namespace ovalith
