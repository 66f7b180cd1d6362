#include "updater/updater.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "command/table.hpp"
#include "core/runtime_root.hpp"

namespace buildloft::updater {

namespace {

using command::Answer, command::Context;
namespace arg = command::arg;

// How long the installer has to itself before this process goes.
constexpr auto kInstallerHeadStart = std::chrono::milliseconds(300);

// Opened by the exit step: an install that ends the process waits here, so
// its call is never answered while the process is alive.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
};

// One install at a time; once an installer has started no other one is.
struct InstallState {
  std::mutex mutex;
  bool started = false;
};

}  // namespace

void register_updater(command::Table& t, UpdaterSetup setup) {
  auto shared = std::make_shared<const UpdaterSetup>(std::move(setup));
  auto gate = std::make_shared<ExitGate>();
  auto installs = std::make_shared<InstallState>();

  t.async<>("buildloft_update_route", "Update route task failed: ", {},
            [shared](Context&) -> Answer { return update_route(*shared); });
  t.async<>("check_buildloft_update", "Update check task failed: ", {}, [shared](Context&) -> Answer {
    auto info = check_buildloft_update(shared->trust, shared->limits, shared->current_version);
    if (info) (*info)["selfUpdate"] = shared->self_update;
    if (info) (*info)["installation"] = installation_name(shared->installation);
    return info;
  });
  t.async<arg::Text, arg::Text, arg::Text>(
      "download_buildloft_update", "Update download task failed: ", {"url", "sha256", "signatureUrl"},
      [shared](Context&, std::string url, std::string sha256, std::string signature_url) -> Answer {
        auto path = download_buildloft_update(url, sha256, signature_url, shared->trust, shared->limits);
        if (!path) return fail(path.error());
        return *path;
      });
  t.async<arg::Text>("install_buildloft_update", "Update install task failed: ", {"path"},
                     [shared, gate, installs](Context& ctx, std::string path) -> Answer {
                       std::unique_lock one_at_a_time(installs->mutex);
                       if (installs->started) {
                         // The application is ending for the installer already started.
                         one_at_a_time.unlock();
                         gate->wait();
                         return ordered_json(nullptr);
                       }
                       if (!shared->self_update) return fail(std::string(how_updated(shared->installation)));
                       if (path.find('\0') != std::string::npos) return fail("Buildloft runtime artifact does not exist");
                       if (auto written = write_relaunch_args(shared->relaunch_args); !written)
                         return fail("Failed to launch installer: " + written.error());
                       if (auto started = start_buildloft_installer(path, shared->trust); !started)
                         return fail(started.error());
                       installs->started = true;
                       one_at_a_time.unlock();
                       if (shared->release_instance) shared->release_instance();
                       std::this_thread::sleep_for(kInstallerHeadStart);
                       ctx.host.shell.request_exit(0);
                       gate->wait();
                       return ordered_json(nullptr);
                     });
  t.async<>("update_failure", "Update failure task failed: ", {},
            [shared](Context&) -> Answer { return pending_update_failure(shared->current_version); });
  t.async<>("dismiss_update_failure", "Update failure task failed: ", {}, [](Context&) -> Answer {
    if (auto r = dismiss_update_failure(); !r) return fail(r.error());
    return ordered_json(nullptr);
  });
  // The installer's report reaches the log at the start after it, whether or
  // not the page asks for it.
  t.at_start([shared] {
    if (auto r = pending_update_failure(shared->current_version); !r)
      append_log_line("update failure not read: " + r.error());
  });
  t.at_exit([gate] { gate->release(); });
}

}  // namespace buildloft::updater
