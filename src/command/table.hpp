#pragma once
// The command table: one table of named commands with their argument kinds
// and where they run (the serial command lane or the blocking pool), and the
// modules' start-up and exit steps.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "command/workers.hpp"
#include "platform/shell.hpp"

namespace buildloft::command {

class Table {
 public:
  // The arguments belong to the call: a body may move values out of them.
  using Body = std::function<Answer(Context&, json& args, bool bytes_payload)>;
  using Step = std::function<void()>;
  // Quick: a synchronous command that never blocks, run at once on the
  // calling thread when the lane is idle (in the lane's order otherwise).
  enum class Kind { Sync, Quick, Async };

  explicit Table(Host& host, BlockingPool::Limits limits = {});
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  Host& host() { return host_; }

  // Registers a command whose body decodes its own arguments.
  void add(std::string name, Kind kind, Body body, std::string worker_failure = {});

  // A command whose page arguments are read in the order of `keys`.
  template <class... Kinds, class F>
  void sync(std::string name, std::array<std::string_view, sizeof...(Kinds)> keys, F f) {
    add(name, Kind::Sync, make_body<Kinds...>(name, keys, std::move(f)));
  }
  // A synchronous command that only reads held values: no file, process or
  // lock that may be held for long.
  template <class... Kinds, class F>
  void quick(std::string name, std::array<std::string_view, sizeof...(Kinds)> keys, F f) {
    add(name, Kind::Quick, make_body<Kinds...>(name, keys, std::move(f)));
  }
  // `worker_failure` answers a fault inside the body; one ending in ": " is
  // followed by the fault's text.
  template <class... Kinds, class F>
  void async(std::string name, std::string worker_failure, std::array<std::string_view, sizeof...(Kinds)> keys, F f) {
    add(name, Kind::Async, make_body<Kinds...>(name, keys, std::move(f)), std::move(worker_failure));
  }
  // A built-in "plugin:" command (runs on the blocking pool). Built-ins are
  // short unless they wait on the user.
  void builtin(std::string key, Body body, BlockingPool::Class job_class = BlockingPool::Class::Short);

  // Runs a job on the blocking pool that nobody waits for; false when no
  // worker could take it. A fault in it is logged, then told to `on_fault`.
  bool submit(std::function<void()> job, BlockingPool::Fault on_fault = {});

  bool has(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

  // Start-up steps run in the order registered, in the setup hook before the
  // main window is shown; exit steps run in the order registered, once the
  // lane has stopped.
  void at_start(Step step) { start_steps_.push_back(std::move(step)); }
  void at_exit(Step step) { exit_steps_.push_back(std::move(step)); }
  void start();
  // Stops taking calls, waits for the running synchronous one, runs the exit
  // steps (once), then waits at most `bound` for the running asynchronous
  // calls. False when some still run: the table and all they use must then
  // outlive them.
  bool finish(std::chrono::steady_clock::duration bound = std::chrono::seconds(3));

  // Closing `main` only hides it while one of these holds (publishing, say).
  void keep_running_while(std::function<bool()> holds) { keep_running_.push_back(std::move(holds)); }
  bool keeps_running() const;
  // Ending the program would end the programs these count (terminals
  // running something other than their idle shell, say).
  void count_running_programs(std::function<std::size_t()> count) { running_programs_.push_back(std::move(count)); }
  std::size_t running_programs() const;

  // Entry of every page call; called on the GUI thread, never blocks.
  void handle(platform::Call call);
  // Calls wait until the setup hook has finished.
  void open();
  // Stops taking calls and waits for the running synchronous one.
  void stop();

  // Runs one call on the calling thread (tests, fuzzing).
  Answer run_now(platform::Call call);

 private:
  struct Entry {
    Kind kind;
    Body body;
    std::string worker_failure;
    BlockingPool::Class job_class;
  };

  template <class... Kinds, class F>
  static Body make_body(const std::string& name, std::array<std::string_view, sizeof...(Kinds)> keys, F f) {
    return [name, keys, f = std::move(f)](Context& ctx, json& args, bool bytes) -> Answer {
      return decode_and_call<Kinds...>(name, keys, f, ctx, args, bytes, std::index_sequence_for<Kinds...>{});
    };
  }

  template <class... Kinds, class F, std::size_t... I>
  static Answer decode_and_call(const std::string& name, const std::array<std::string_view, sizeof...(Kinds)>& keys,
                                const F& f, Context& ctx, [[maybe_unused]] json& args,
                                [[maybe_unused]] bool bytes, std::index_sequence<I...>) {
    std::tuple<std::optional<typename Kinds::type>...> values;
    std::string error;
    const bool ok = (read_argument<Kinds>(args, bytes, name, keys[I], std::get<I>(values), error) && ...);
    if (!ok) return fail(std::move(error));
    return f(ctx, std::move(*std::get<I>(values))...);
  }

  void dispatch(platform::Call call);
  Answer execute(const Entry& entry, platform::Call& call);
  // The answer of a call that failed with `cause` before or while it ran.
  static Answer failure(const Entry& entry, const std::string& command, const std::string& cause);

  Host& host_;
  std::unordered_map<std::string, Entry> commands_;
  std::unordered_map<std::string, Entry> builtins_;
  std::vector<Step> start_steps_;
  std::vector<Step> exit_steps_;
  std::vector<std::function<bool()>> keep_running_;
  std::vector<std::function<std::size_t()>> running_programs_;
  bool finished_ = false;
  SerialLane lane_;
  BlockingPool pool_;
  std::mutex gate_mutex_;
  bool open_ = false;
  bool stopped_ = false;
  std::vector<platform::Call> waiting_;
};

}  // namespace buildloft::command
