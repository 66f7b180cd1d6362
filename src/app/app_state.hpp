#pragma once
// What the shell itself owns for the life of the process: the settings.
#include <mutex>

#include "app/settings.hpp"

namespace buildloft::app {

struct AppState {
  std::mutex settings_mutex;
  AppSettings settings = default_settings();
};

}  // namespace buildloft::app
