#pragma once
// The media module registered on a real command table, with a scratch
// configuration folder, an in-memory vault and a recording shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "command/table.hpp"
#include "media_byok/media_byok.hpp"
#include "support/fake_shell.hpp"
#include "support/memory_vault.hpp"
#include "support/scratch.hpp"

namespace buildloft::media_byok::testing {

namespace fs = std::filesystem;

struct MediaCommands {
  explicit MediaCommands(const std::string& area, SecretVault* real_vault = nullptr, MediaSetup setup = {})
      : base(buildloft::testing::scratch_folder(area)),
        config(base / "config"),
        host{shell, real_vault ? *real_vault : memory.vault},
        table(host) {
    if (!setup.config_dir) setup.config_dir = [dir = config] { return std::optional<fs::path>(dir); };
    state = register_media_byok(table, std::move(setup));
  }
  ~MediaCommands() { table.finish(); }

  // Runs one command on this thread from the main window.
  command::Answer call(const std::string& name, json args = json::object(), std::string label = "main") {
    platform::Call c;
    c.command = name;
    c.args = std::move(args);
    c.caller = {std::move(label), "buildloft://localhost/index.html"};
    return table.run_now(c);
  }
  // The answer's error text, or "ok".
  std::string error_of(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    return r ? "ok" : r.error();
  }

  fs::path settings() const { return config / "media-byok"; }

  fs::path base;
  fs::path config;
  buildloft::testing::FakeShell shell;
  buildloft::testing::MemoryVault memory;
  command::Host host;
  command::Table table;
  std::shared_ptr<MediaState> state;
};

}  // namespace buildloft::media_byok::testing
