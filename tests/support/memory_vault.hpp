#pragma once
// A secret store held in memory, with switches for an unreachable or locked store.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/vault.hpp"

namespace buildloft::testing {

class MemoryBackend : public SecretBackend {
 public:
  std::atomic<bool> unavailable = false;  // every call fails, as with an unreachable Secret Service
  std::atomic<bool> not_running = false;  // every call fails as when no Secret Service answers at all
  // Entries cannot be read or changed, and an absent one cannot be told
  // from a hidden one, as with a locked Secret Service collection.
  std::atomic<bool> locked = false;

  Result<std::optional<std::string>> lookup(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (not_running) return fail(std::string(kSecretServiceNotRunning) + ": name not provided");
    if (unavailable) return fail("no Secret Service");
    if (locked) return fail("the default collection is locked");
    auto it = entries_.find(std::string(entry));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status store(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (not_running) return fail(std::string(kSecretServiceNotRunning) + ": name not provided");
    if (unavailable) return fail("no Secret Service");
    if (locked) return fail("the default collection is locked");
    entries_[std::string(entry)] = std::string(secret);
    return {};
  }
  Result<Cleared> clear(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (not_running) return fail(std::string(kSecretServiceNotRunning) + ": name not provided");
    if (unavailable) return fail("no Secret Service");
    if (locked) return fail("the default collection is locked");
    auto it = entries_.find(std::string(entry));
    if (it == entries_.end()) return Cleared::NotFound;
    entries_.erase(it);
    return Cleared::Removed;
  }

  // Direct access, bypassing the switches and the vault's rules.
  std::optional<std::string> peek(const std::string& entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& entry, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[entry] = std::move(secret);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// A vault over a fresh in-memory store.
struct MemoryVault {
  MemoryBackend backend;
  SecretVault vault{backend};
};

}  // namespace buildloft::testing
