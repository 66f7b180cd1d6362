#pragma once
// The serial command lane and the pool of blocking workers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace buildloft::command {

// One thread running jobs in arrival order.
class SerialLane {
 public:
  SerialLane();
  ~SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // False once stopped: the job is dropped.
  bool post(std::function<void()> job);
  // Stops taking jobs, drops the queued ones and waits for the running one.
  void stop();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Workers that may block for minutes; grows when every worker is busy and
// lets idle workers go after a while.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t keep_idle = 2);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  // Waits for the running jobs; queued jobs still run.
  void shutdown();
  // Stops taking jobs, drops the queued ones and waits at most `bound` for
  // the running ones; false when some still run (the pool must then outlive them).
  bool shutdown_within(std::chrono::steady_clock::duration bound);

 private:
  void worker();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  std::size_t keep_idle_;
  bool stopping_ = false;
};

}  // namespace buildloft::command
