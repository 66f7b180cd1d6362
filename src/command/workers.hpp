#pragma once
// The serial command lane and the pool of blocking workers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
  // Runs the job at once on the calling thread when nothing is queued or
  // running, holding the lane meanwhile; queues it otherwise. The order of
  // jobs is the same either way. False once stopped: the job is dropped.
  bool run_here_or_post(std::function<void()> job);
  // Stops taking jobs, drops the queued ones and waits for the running one.
  void stop();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // A job runs: on the lane's thread, or on `caller_` (run_here_or_post).
  bool busy_ = false;
  std::thread::id caller_;
  std::thread thread_;
};

// Workers that may block for minutes; grows when every worker is busy, up to
// a bound, and lets idle workers go after a while. Jobs of the long class
// hold at most all but a reserve of the workers, so short jobs always find one.
class BlockingPool {
 public:
  enum class Class { Short, Long };
  struct Limits {
    std::size_t max_threads = 64;
    std::size_t short_reserve = 16;
    std::size_t keep_idle = 2;
    // Starts a detached worker thread; throws std::system_error when it cannot.
    std::function<void(std::function<void()>)> start_thread;
  };

  // Told the cause of a job's fault after its PANIC line is logged (on the
  // job's worker), so that the job's caller gets its failure text.
  using Fault = std::function<void(const std::string& cause)>;

  BlockingPool() : BlockingPool(Limits{}) {}
  explicit BlockingPool(Limits limits);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; false, with the job dropped, when no worker exists or
  // could be started to run it. A job that throws ends like a command's
  // fault: its PANIC line, then `on_fault`; the worker goes on with the next.
  bool submit(std::function<void()> job, Class job_class = Class::Long, Fault on_fault = {});
  // Waits for the running jobs; queued jobs still run.
  void shutdown();
  // Stops taking jobs, drops the queued ones and waits at most `bound` for
  // the running ones; false when some still run (the pool must then outlive them).
  bool shutdown_within(std::chrono::steady_clock::duration bound);

 private:
  struct Job {
    std::uint64_t id;
    Class job_class;
    std::function<void()> run;
    Fault on_fault;
  };
  void worker();
  static void run_job(Job& job);
  // The first queued job a worker may take now, or end(). Under mutex_.
  std::deque<Job>::iterator next_runnable();
  std::size_t runnable() const;

  Limits limits_;
  std::size_t max_long_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  std::uint64_t next_id_ = 0;
  std::size_t queued_long_ = 0;
  std::size_t running_long_ = 0;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace buildloft::command
