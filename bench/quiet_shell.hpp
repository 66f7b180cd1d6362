/*
 * Lets command code run end to end on a bench by answering its desktop and secret calls at once.
 * Status calls succeed without acting, queries give a fixed or null answer, and the callbacks for
 * questions and the tray are dropped. Posted work is the exception: it really runs. No secret is
 * kept, so a store followed by a lookup still finds nothing.
 */
#pragma once
// A desktop shell and a vault that do nothing, for benchmarks that drive
// commands without windows.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/vault.hpp"
#include "platform/shell.hpp"

namespace bench {

using namespace buildloft;

class QuietShell : public platform::Shell {
 public:
  // The flag is the one answer a bench can choose: has_window gives it for any name, while
  // is_visible stays false either way.
  explicit QuietShell(bool windows_exist = false) : windows_exist_(windows_exist) {}

  Status create_window(const platform::WindowConfig&) override { return {}; }
  bool has_window(std::string_view) override { return windows_exist_; }
  Result<bool> is_visible(std::string_view) override { return false; }
  Status show(std::string_view) override { return {}; }
  Status hide(std::string_view) override { return {}; }
  Status unminimize(std::string_view) override { return {}; }
  Status focus(std::string_view) override { return {}; }
  Result<json> window_query(std::string_view, std::string_view) override { return json(nullptr); }
  void emit(std::string_view, const json&) override {}
  Status listen(std::string_view, std::string_view, std::uint64_t) override { return {}; }
  Status unlisten(std::string_view, std::string_view, std::uint64_t) override { return {}; }
  Status create_tray(const platform::TrayConfig&, std::function<void(std::string_view)>) override { return {}; }
  Result<json> pick_files(std::string_view, const platform::FolderDialogOptions&) override { return json(nullptr); }
  // The callback is dropped unanswered, so code that waits for a reply would wait forever.
  void ask(const platform::Question&, std::function<void(std::string_view)>) override {}
  Status open_external(std::string_view) override { return {}; }
  Status open_path(const std::string&) override { return {}; }
  bool allow_asset(const std::string&) override { return false; }
  void request_exit(int) override {}
  // Runs the work before returning, on the caller's own thread. There is no queue, so a function
  // that posts again nests inside the first.
  void post(std::function<void()> fn) override { fn(); }

 private:
  bool windows_exist_;
};

class NoSecrets : public SecretBackend {
 public:
  // Success around an empty optional: the secret is missing, which is not the same as a backend
  // error.
  Result<std::optional<std::string>> lookup(std::string_view) override { return std::optional<std::string>(); }
  Status store(std::string_view, std::string_view) override { return {}; }
  Result<Cleared> clear(std::string_view) override { return Cleared::NotFound; }
};

}  // namespace bench
