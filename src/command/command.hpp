#pragma once
// What a command is handed and gives back: the caller, the host's services,
// the answer, and the argument kinds it decodes the page's arguments with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "platform/shell.hpp"

namespace buildloft::command {

// The services every module may use: the desktop shell, the vault of the
// service io.quorlenix.buildloft.byok, and the event sink to the pages.
struct Host {
  platform::Shell& shell;
  SecretVault& vault;

  // Sends an event to the program pages that listen to it; never waits.
  void emit(std::string_view event, const json& payload) { shell.emit(event, payload); }
};

struct Context {
  Host& host;
  const platform::Caller& caller;
};

// Declared records keep their key order; composed json converts with its keys sorted.
using Answer = Result<ordered_json>;

// Argument kinds. Each reads a present, non-missing value or gives the JSON
// reader's reason; `optional` kinds take a missing key or null as nothing.
// The reasons' type names ("a string", "usize", "u16", ...) are wire texts,
// kept verbatim.
namespace arg {

struct Text {
  using type = std::string;
  static constexpr bool optional = false;
  static Result<type> read(const json& v);
  static Result<type> read(json&& v);
};
struct OptText {
  using type = std::optional<std::string>;
  static constexpr bool optional = true;
  static Result<type> read(const json& v);
};
struct OptBool {
  using type = std::optional<bool>;
  static constexpr bool optional = true;
  static Result<type> read(const json& v);
};
struct Whole {
  using type = std::uint64_t;
  static constexpr bool optional = false;
  static Result<type> read(const json& v);
};
struct OptWhole {
  using type = std::optional<std::uint64_t>;
  static constexpr bool optional = true;
  static Result<type> read(const json& v);
};
struct U16 {
  using type = std::uint16_t;
  static constexpr bool optional = false;
  static Result<type> read(const json& v);
};
struct Value {
  using type = json;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return v; }
  static Result<type> read(json&& v) { return std::move(v); }
};
// A record read by T::from_json(const json&) -> Result<T>.
template <class T>
struct Record {
  using type = T;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return T::from_json(v); }
};

}  // namespace arg

// "invalid args `key` for command `command`: reason" (kept verbatim).
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Reads one argument of a call; false with `error` set on refusal. From
// arguments the call owns (not const), a text or value is moved out.
template <class K, class Args>
bool read_argument(Args& args, bool bytes_payload, std::string_view command, std::string_view key,
                   std::optional<typename K::type>& out, std::string& error) {
  if (bytes_payload) {
    error = invalid_args_text(key, command,
                              "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                  " but the IPC call used a bytes payload");
    return false;
  }
  auto* v = static_cast<Args*>(nullptr);
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) v = &*it;
  }
  if (!v) {
    if constexpr (K::optional) {
      out.emplace();
      return true;
    } else {
      error = invalid_args_text(key, command,
                                "command " + std::string(command) + " missing required key " + std::string(key));
      return false;
    }
  }
  auto r = [&] {
    if constexpr (std::is_const_v<Args>)
      return K::read(*v);
    else
      return K::read(std::move(*v));
  }();
  if (!r) {
    error = invalid_args_text(key, command, r.error());
    return false;
  }
  out.emplace(std::move(*r));
  return true;
}

// One argument of a built-in whose body decodes its own arguments.
template <class K>
Result<typename K::type> argument(const json& args, std::string_view command, std::string_view key) {
  std::optional<typename K::type> v;
  std::string error;
  if (!read_argument<K>(args, false, command, key, v, error)) return fail(std::move(error));
  return std::move(*v);
}

}  // namespace buildloft::command
