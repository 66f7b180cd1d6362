/*
 * Runs jobs on other threads in two ways: one at a time in arrival order, or in parallel on a pool
 * that grows on demand. The lane's busy_ flag makes its own thread and a caller running a job in
 * place exclude each other. The pool's workers pick the first job their class limits allow, and
 * its counters, all changed under mutex_, decide when a thread is added, when one leaves and when
 * a shutdown is complete. Jobs run with the mutex released, so they may queue further jobs.
 */
#include "command/workers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "core/panic.hpp"

namespace buildloft::command {

// thread_ is the last member declared, so the mutex, queue and flags that loop uses exist before
// it starts.
SerialLane::SerialLane() : thread_([this] { loop(); }) {}

SerialLane::~SerialLane() { stop(); }

bool SerialLane::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

bool SerialLane::run_here_or_post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // A job still queued also sends this one to the back: run here, it would overtake work the
    // lane's thread has not picked up yet.
    if (busy_ || !queue_.empty()) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
    busy_ = true;
    caller_ = std::this_thread::get_id();
  }
  // A destructor frees the lane even when the job throws; otherwise busy_ would stay set and the
  // queue would never move again.
  struct Release {
    SerialLane* lane;
    ~Release() {
      bool wake = false;
      {
        std::lock_guard lock(lane->mutex_);
        lane->busy_ = false;
        lane->caller_ = {};
        // Only jobs queued meanwhile, or a stop waiting for this one, need
        // the lane's thread: a quick call alone leaves it asleep.
        wake = !lane->queue_.empty() || lane->stopping_;
      }
      if (wake) lane->cv_.notify_all();
    }
  } release{this};
  job();
  return true;
}

void SerialLane::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  // A thread cannot join itself, so a job that stops its own lane skips this.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // A job running on a caller's thread, unless that is this one.
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return caller_ == std::thread::id() || caller_ == std::this_thread::get_id(); });
}

void SerialLane::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || (!busy_ && !queue_.empty()); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    job();
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
}

BlockingPool::BlockingPool(Limits limits) : limits_(std::move(limits)) {
  if (limits_.max_threads == 0) limits_.max_threads = 1;
  // At least one long job can always run: with 4 threads, a reserve of 16 is cut to 3, which
  // leaves 1. The defaults, 64 and 16, leave 48.
  if (limits_.short_reserve >= limits_.max_threads) limits_.short_reserve = limits_.max_threads - 1;
  max_long_ = limits_.max_threads - limits_.short_reserve;
  if (!limits_.start_thread) limits_.start_thread = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
}

BlockingPool::~BlockingPool() { shutdown(); }

// Long jobs are passed over while their limit is reached, so a later short job may overtake them;
// within a class the arrival order holds.
std::deque<BlockingPool::Job>::iterator BlockingPool::next_runnable() {
  const bool long_may_run = running_long_ < max_long_;
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (it->job_class == Class::Short || long_may_run) return it;
  return queue_.end();
}

// Counts the queued jobs that could start now. With 47 of 48 long places taken and 3 long and 2
// short jobs queued, it is 5 - 3 + min(3, 1) = 3.
std::size_t BlockingPool::runnable() const {
  const std::size_t free_long = max_long_ > running_long_ ? max_long_ - running_long_ : 0;
  return queue_.size() - queued_long_ + std::min(queued_long_, free_long);
}

bool BlockingPool::submit(std::function<void()> job, Class job_class, Fault on_fault) {
  std::uint64_t id = 0;
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return true;
    id = next_id_++;
    queue_.push_back({id, job_class, std::move(job), std::move(on_fault)});
    if (job_class == Class::Long) ++queued_long_;
    if (idle_ < runnable() && threads_ < limits_.max_threads) {
      spawn = true;
      // Counted before the thread exists, so that concurrent submits keep to max_threads and a
      // shutdown waits for it.
      ++threads_;
    }
  }
  if (!spawn) {
    cv_.notify_one();
    return true;
  }
  try {
    limits_.start_thread([this] { worker(); });
    return true;
  } catch (const std::system_error&) {
  }
  std::lock_guard lock(mutex_);
  // Takes back the count made for the thread that did not start. Only when no worker is left is
  // the job looked up by its id, as the queue may have changed while the lock was free.
  --threads_;
  if (threads_ > 0) return true;  // a running worker takes it later
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    if (it->job_class == Class::Long) --queued_long_;
    queue_.erase(it);
    break;
  }
  if (threads_ == 0) done_cv_.notify_all();
  return false;
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool BlockingPool::shutdown_within(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  queued_long_ = 0;
  cv_.notify_all();
  return done_cv_.wait_for(lock, bound, [this] { return threads_ == 0; });
}

namespace {

// The cause of the exception being handled.
std::string current_cause() {
  try {
    // Rethrows the active exception to read its text. Outside a handler this would end the
    // program, so call it only from a catch block.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void BlockingPool::run_job(Job& job) {
  std::string cause;
  try {
    job.run();
    return;
  } catch (...) {
    cause = current_cause();
  }
  report_panic(fmt::format("blocking job failed: {}", cause));
  if (!job.on_fault) return;
  try {
    job.on_fault(cause);
  } catch (...) {
    report_panic(fmt::format("blocking job's fault handler failed: {}", current_cause()));
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = next_runnable();
    if (it == queue_.end()) {
      if (stopping_ && queue_.empty()) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] {
        return next_runnable() != queue_.end() || (stopping_ && queue_.empty());
      });
      --idle_;
      // threads_ includes busy workers. With keep_idle at 2, a third worker leaves after 30
      // seconds without a job it may take, and the last two stay. The lock is held until the count
      // drops, so two workers cannot leave on the same count.
      if (!woke && threads_ > limits_.keep_idle) break;
      continue;
    }
    Job job = std::move(*it);
    queue_.erase(it);
    const bool is_long = job.job_class == Class::Long;
    if (is_long) {
      --queued_long_;
      ++running_long_;
    }
    lock.unlock();
    run_job(job);
    // What the job holds goes before the worker counts as free.
    job.run = nullptr;
    job.on_fault = nullptr;
    lock.lock();
    if (is_long) {
      --running_long_;
      cv_.notify_one();  // a long job waiting for its turn may run now
    }
  }
  // Signalled with the lock held, so a waiting shutdown cannot return, and the pool be destroyed,
  // before the notification is done.
  if (--threads_ == 0) done_cv_.notify_all();
}

}  // namespace buildloft::command
