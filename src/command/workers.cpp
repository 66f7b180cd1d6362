#include "command/workers.hpp"

#include <chrono>

namespace buildloft::command {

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

void SerialLane::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialLane::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

BlockingPool::BlockingPool(std::size_t keep_idle) : keep_idle_(keep_idle) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size()) {
      spawn = true;
      ++threads_;
    }
  }
  if (spawn) {
    std::thread([this] { worker(); }).detach();
  } else {
    cv_.notify_one();
  }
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
  cv_.notify_all();
  return done_cv_.wait_for(lock, bound, [this] { return threads_ == 0; });
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke && threads_ > keep_idle_) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  if (--threads_ == 0) done_cv_.notify_all();
}

}  // namespace buildloft::command
