/*
 * Plays the desktop shell for tests by noting calls as strings and keeping windows, events, tray
 * and picker options in memory. Most methods go through record(), which locks the non-recursive
 * mutex itself, so a method that needs the lock too records first and locks afterwards. A test
 * reads the lists later, and steers failures through navigate_fails, tray_fails and
 * open_path_error.
 */
#include "support/fake_shell.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace buildloft::testing {

Status FakeShell::create_window(const platform::WindowConfig& c) {
  record("create:" + c.label);
  std::lock_guard lock(mutex);
  windows.push_back(c.label);
  // The config outlives its window: close() takes the label out of windows but leaves this entry.
  configs.push_back(c);
  return {};
}
Status FakeShell::navigate(std::string_view label, std::string_view url) {
  // Both failures return before record(), so a refused navigation leaves nothing in calls; close()
  // and open_path() do note a failed attempt.
  if (!has_window(label)) return fail("window not found");
  if (navigate_fails) return fail("navigation failed");
  record(fmt::format("navigate:{}:{}", label, url));
  return {};
}
bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex);
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}
Status FakeShell::close(std::string_view label) {
  record(fmt::format("close:{}", label));
  // Filled under the lock but called after it is released, because a handler that calls back into
  // the shell would otherwise deadlock on the mutex.
  std::function<void()> destroyed;
  {
    std::lock_guard lock(mutex);
    auto it = std::find(windows.begin(), windows.end(), label);
    if (it == windows.end()) return fail("window not found");
    windows.erase(it);
    // Newest first, because a label that was created, closed and created again has two configs and
    // the later one belongs to the open window. The initial "main" has none, so destroyed stays
    // empty.
    for (auto c = configs.rbegin(); c != configs.rend(); ++c)
      if (c->label == label) {
        destroyed = c->on_destroyed;
        break;
      }
  }
  if (destroyed) destroyed();
  return {};
}
void FakeShell::emit_to(std::string_view label, std::string_view event, const json& payload) {
  record(fmt::format("emit_to:{}:{}", label, event));
  std::lock_guard lock(mutex);
  events_to.emplace_back(std::string(label), std::string(event), payload);
}
Result<bool> FakeShell::is_visible(std::string_view label) {
  if (!has_window(label)) return fail("window not found");
  return visible;
}
Status FakeShell::show(std::string_view label) {
  record(fmt::format("show:{}", label));
  visible = true;
  return {};
}
Status FakeShell::hide(std::string_view label) {
  record(fmt::format("hide:{}", label));
  visible = false;
  return {};
}
Status FakeShell::unminimize(std::string_view label) {
  record(fmt::format("unminimize:{}", label));
  return {};
}
Status FakeShell::focus(std::string_view label) {
  record(fmt::format("focus:{}", label));
  return {};
}
Result<json> FakeShell::window_query(std::string_view label, std::string_view query) {
  record(fmt::format("query:{}:{}", label, query));
  return json(true);
}
void FakeShell::emit(std::string_view event, const json& payload) {
  // Unlike emit_to(), nothing goes into calls; a test finds the event in events.
  std::lock_guard lock(mutex);
  events.emplace_back(std::string(event), payload);
}
Status FakeShell::listen(std::string_view label, std::string_view event, std::uint64_t handler) {
  record(fmt::format("listen:{}:{}:{}", label, event, handler));
  return {};
}
Status FakeShell::unlisten(std::string_view label, std::string_view event, std::uint64_t handler) {
  record(fmt::format("unlisten:{}:{}:{}", label, event, handler));
  return {};
}
Status FakeShell::create_tray(const platform::TrayConfig& config, std::function<void(std::string_view)> on_item) {
  if (tray_fails) return fail("failed to create the tray icon");
  record("tray");
  tray = config;
  tray_handler = std::move(on_item);
  return {};
}
Result<json> FakeShell::pick_files(std::string_view label, const platform::FolderDialogOptions& options) {
  record(fmt::format("pick:{}", label));
  picker_options = options;
  return json("/picked");
}
Status FakeShell::open_external(std::string_view url) {
  record(fmt::format("open:{}", url));
  return {};
}
Status FakeShell::open_path(const std::string& path) {
  record("open-path:" + path);
  if (!open_path_error.empty()) return fail(open_path_error);
  return {};
}
void FakeShell::request_exit(int code) { record(fmt::format("exit:{}", code)); }

}  // namespace buildloft::testing
