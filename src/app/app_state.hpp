#pragma once
// What the shell itself owns for the life of the process: the settings.
#include <mutex>
#include <optional>

#include "app/settings.hpp"
#include "core/refused_file.hpp"

namespace buildloft::app {

struct AppState {
  std::mutex settings_mutex;
  AppSettings settings = default_settings();
  // settings.json as the load found it when it could not be used (guarded by
  // settings_mutex); while `refused_in_place`, the next save keeps it aside first.
  std::optional<LoadRefusal> settings_refusal;
  bool refused_in_place = false;
};

}  // namespace buildloft::app
