#pragma once
// The argument records of the terminal commands.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace buildloft::pty {

// A JSON object whose values are texts, in the order read.
struct EnvEntries {
  std::vector<std::pair<std::string, std::string>> items;
};

}  // namespace buildloft::pty

template <>
struct buildloft::record::Kind<buildloft::pty::EnvEntries> {
  static Result<buildloft::pty::EnvEntries> read(const Value& v);
  static ordered_json write(const buildloft::pty::EnvEntries& e);
};

namespace buildloft::pty {

// The argument `options` of pty_spawn.
struct PtySpawnOptions {
  std::optional<std::string> cwd;
  std::optional<std::string> shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<EnvEntries> env;
  std::optional<std::vector<std::string>> args;
  bool text_byok_agent = false;

  static const record::Schema<PtySpawnOptions>& schema();
  static Result<PtySpawnOptions> from_json(const json& v) { return record::from_json<PtySpawnOptions>(v); }
};

// The argument `payload` of pty_write and pty_write_agent.
struct PtyWritePayload {
  std::string id;
  std::string data;

  static const record::Schema<PtyWritePayload>& schema();
  static Result<PtyWritePayload> from_json(const json& v) { return record::from_json<PtyWritePayload>(v); }
};

}  // namespace buildloft::pty
