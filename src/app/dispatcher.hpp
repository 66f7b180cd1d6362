#pragma once
// The command dispatcher: one table of named commands, their argument kinds,
// and where they run (the serial command lane or the blocking pool).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/workers.hpp"
#include "platform/shell.hpp"

namespace buildloft::app {

struct App;

struct CommandContext {
  App& app;
  const platform::Caller& caller;
};

using Answer = Result<json>;

// Argument kinds. Each reads a present, non-missing value or gives the JSON
// reader's reason; `optional` kinds take a missing key or null as nothing.
namespace arg {

struct Text {
  using type = std::string;
  static constexpr bool optional = false;
  static Result<type> read(const json& v);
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
};
// A record read by T::from_json(const json&) -> Result<T>.
template <class T>
struct Record {
  using type = T;
  static constexpr bool optional = false;
  static Result<type> read(const json& v) { return T::from_json(v); }
};

}  // namespace arg

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Reads one argument of a call; false with `error` set on refusal.
template <class K>
bool read_argument(const json& args, bool bytes_payload, std::string_view command, std::string_view key,
                   std::optional<typename K::type>& out, std::string& error) {
  if (bytes_payload) {
    error = invalid_args_text(key, command,
                              "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                  " but the IPC call used a bytes payload");
    return false;
  }
  const json* v = nullptr;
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
  auto r = K::read(*v);
  if (!r) {
    error = invalid_args_text(key, command, r.error());
    return false;
  }
  out.emplace(std::move(*r));
  return true;
}

class Dispatcher {
 public:
  using Body = std::function<Answer(CommandContext&, const json& args, bool bytes_payload)>;
  enum class Kind { Sync, Async };

  Dispatcher();
  ~Dispatcher();

  void bind(App& app) { app_ = &app; }

  // Registers a command whose body decodes its own arguments.
  void add(std::string name, Kind kind, Body body, std::string worker_failure = {});

  // A command whose page arguments are read in the order of `keys`.
  template <class... Kinds, class F>
  void sync(std::string name, std::array<std::string_view, sizeof...(Kinds)> keys, F f) {
    add(name, Kind::Sync, make_body<Kinds...>(name, keys, std::move(f)));
  }
  template <class... Kinds, class F>
  void async(std::string name, std::string worker_failure, std::array<std::string_view, sizeof...(Kinds)> keys, F f) {
    add(name, Kind::Async, make_body<Kinds...>(name, keys, std::move(f)), std::move(worker_failure));
  }
  // A built-in "plugin:" command (runs on the blocking pool).
  void builtin(std::string key, Body body);

  bool has(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

  // Entry of every page call; called on the GUI thread, never blocks.
  void handle(platform::Call call);
  // Calls wait until the setup hook has finished.
  void open();
  // Stops taking calls and waits for the running synchronous one.
  void stop();

  // Runs one call on the calling thread (tests, fuzzing).
  Answer run_now(const platform::Call& call);

 private:
  struct Entry {
    Kind kind;
    Body body;
    std::string worker_failure;
  };

  template <class... Kinds, class F>
  static Body make_body(const std::string& name, std::array<std::string_view, sizeof...(Kinds)> keys, F f) {
    return [name, keys, f = std::move(f)](CommandContext& ctx, const json& args, bool bytes) -> Answer {
      return decode_and_call<Kinds...>(name, keys, f, ctx, args, bytes, std::index_sequence_for<Kinds...>{});
    };
  }

  template <class... Kinds, class F, std::size_t... I>
  static Answer decode_and_call(const std::string& name, const std::array<std::string_view, sizeof...(Kinds)>& keys,
                                const F& f, CommandContext& ctx, [[maybe_unused]] const json& args,
                                [[maybe_unused]] bool bytes,
                                std::index_sequence<I...>) {
    std::tuple<std::optional<typename Kinds::type>...> values;
    std::string error;
    const bool ok = (read_argument<Kinds>(args, bytes, name, keys[I], std::get<I>(values), error) && ...);
    if (!ok) return fail(std::move(error));
    return f(ctx, std::move(*std::get<I>(values))...);
  }

  void dispatch(platform::Call call);
  Answer execute(const Entry& entry, const platform::Call& call);

  App* app_ = nullptr;
  std::unordered_map<std::string, Entry> commands_;
  std::unordered_map<std::string, Entry> builtins_;
  SerialLane lane_;
  BlockingPool pool_;
  std::mutex gate_mutex_;
  bool open_ = false;
  bool stopped_ = false;
  std::vector<platform::Call> waiting_;
};

}  // namespace buildloft::app
