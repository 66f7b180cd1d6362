#pragma once
// A recording stand-in for the desktop shell.
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace buildloft::testing {

class FakeShell : public platform::Shell {
 public:
  std::mutex mutex;
  std::vector<std::string> calls;  // "show:main", "exit:0", ...
  std::vector<std::string> windows{"main"};
  bool tray_fails = false;
  bool visible = true;
  std::vector<std::pair<std::string, json>> events;
  std::vector<platform::WindowConfig> configs;  // every window created
  std::vector<std::tuple<std::string, std::string, json>> events_to;  // label, event, payload

  void record(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  bool called(const std::string& s) {
    std::lock_guard lock(mutex);
    for (auto& c : calls)
      if (c == s) return true;
    return false;
  }

  Status create_window(const platform::WindowConfig& c) override;
  bool has_window(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status focus(std::string_view label) override;
  // Records "navigate:<label>:<url>"; fails for an unknown window or when navigate_fails.
  bool navigate_fails = false;
  Status navigate(std::string_view label, std::string_view url) override;
  // Removes the window and calls its destroyed handler, as a closed window does.
  Status close(std::string_view label) override;
  Result<json> window_query(std::string_view label, std::string_view query) override;
  void emit(std::string_view event, const json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json& payload) override;
  Status listen(std::string_view label, std::string_view event, std::uint64_t handler) override;
  Status unlisten(std::string_view label, std::string_view event, std::uint64_t handler) override;
  Status create_tray(const platform::TrayConfig& config, std::function<void(std::string_view)> on_item) override;
  // Records "offer:primary:<text>" or "offer:clipboard:<text>".
  Status offer_selection(platform::Selection which, std::string text) override {
    record(std::string("offer:") + (which == platform::Selection::Primary ? "primary:" : "clipboard:") + text);
    return {};
  }
  Result<json> pick_files(std::string_view label, const platform::FolderDialogOptions& options) override;
  // The options of the last picker asked for.
  std::optional<platform::FolderDialogOptions> picker_options;
  // Records "ask:<heading>|<detail>" and keeps the question and its answer
  // for the test to give.
  void ask(const platform::Question& question, std::function<void(std::string_view)> on_answer) override {
    record("ask:" + question.heading + "|" + question.detail);
    std::lock_guard lock(mutex);
    questions.push_back(question);
    answers.push_back(std::move(on_answer));
  }
  std::vector<platform::Question> questions;
  std::vector<std::function<void(std::string_view)>> answers;
  Status open_external(std::string_view url) override;
  bool allow_asset(const std::string& file) override {
    record("asset:" + file);
    return true;
  }
  // Records "open-path:<path>"; fails with open_path_error when it is set.
  std::string open_path_error;
  Status open_path(const std::string& path) override;
  void request_exit(int code) override;
  void post(std::function<void()> fn) override { fn(); }

  std::function<void(std::string_view)> tray_handler;
  platform::TrayConfig tray;
};

}  // namespace buildloft::testing
