#pragma once
// The module's state, made once when it registers and shared by its
// commands: MEDIA_SETTINGS_LOCK (serialises every read and rewrite of
// profiles.json and the receipts), ACTIVE_MEDIA_JOBS (the claimed request
// ids) and the exit flag. Lock order: the settings lock before the claims'
// lock; neither is held across a network call.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "media_byok/claims.hpp"
#include "media_byok/provider_http.hpp"

namespace buildloft::media_byok {

struct MediaState {
  // The application configuration folder; nothing when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::mutex settings_lock;  // MEDIA_SETTINGS_LOCK
  ActiveMediaJobs active_jobs;  // ACTIVE_MEDIA_JOBS
  // Raised by the exit step: provider calls stop, and work cut off writes nothing more.
  std::atomic<bool> exiting = false;
  // Time limits of provider calls; the cancel flag is always `exiting`.
  ProviderHttpSettings http;
};

}  // namespace buildloft::media_byok
