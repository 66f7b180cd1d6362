/*
 * Takes calls from the pages, holds them until the table is opened, and routes them by name to a
 * body that runs on the serial lane, on the calling thread or on the blocking pool. The argument
 * readers turn JSON values into typed ones or give the reason for refusing them, and an exception
 * in a body becomes a failure answer. Registration takes no lock, so commands have to be added
 * before calls are dispatched. At exit the lane stops first, then the exit steps run, and the pool
 * is waited for last.
 */
#include "command/table.hpp"

#include <fmt/format.h>

#include <exception>

#include "command/caller_guard.hpp"
#include "command/permissions.hpp"
#include "core/panic.hpp"

namespace buildloft::command {

namespace arg {

Result<std::string> Text::read(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::string> Text::read(json&& v) {
  // The const overload words the refusal. A string is moved out below instead of copied, so the
  // caller must not read the argument again.
  if (!v.is_string()) return read(std::as_const(v));
  return std::move(v.get_ref<std::string&>());
}

Result<std::optional<std::string>> OptText::read(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<bool>> OptBool::read(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return std::optional<bool>(v.get<bool>());
}

namespace {

// Takes an integer from 0 to max. With max 65535, 80 is returned, 70000 and -1 are refused as
// invalid values, and 1.5 or the text "80" as an invalid type, since neither is held as an
// integer.
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
  // A signed integer is negative only by value: "-0" and integers composed in
  // code are signed too.
  if (v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) return fail(invalid_value(v, expected));
  return fail(invalid_type(v, expected));
}

}  // namespace

Result<std::uint64_t> Whole::read(const json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Result<std::optional<std::uint64_t>> OptWhole::read(const json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto r = Whole::read(v);
  if (!r) return fail(r.error());
  return std::optional<std::uint64_t>(*r);
}

Result<std::uint16_t> U16::read(const json& v) {
  auto r = read_unsigned(v, 65535, "u16");
  if (!r) return fail(r.error());
  return static_cast<std::uint16_t>(*r);
}

}  // namespace arg

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Table::Table(Host& host, BlockingPool::Limits limits) : host_(host), pool_(std::move(limits)) {}

// Only the lane is stopped here. pool_ is declared after the command maps, so it is destroyed
// before them, and its destructor waits for jobs that still point at their entries.
Table::~Table() { stop(); }

void Table::add(std::string name, Kind kind, Body body, std::string worker_failure) {
  // Adding a name again replaces its entry. The class counts only for Async commands, where Long
  // keeps them out of the workers reserved for short jobs.
  commands_[std::move(name)] = Entry{kind, std::move(body), std::move(worker_failure), BlockingPool::Class::Long};
}

void Table::builtin(std::string key, Body body, BlockingPool::Class job_class) {
  builtins_[std::move(key)] = Entry{Kind::Async, std::move(body), {}, job_class};
}

bool Table::has(std::string_view name) const { return commands_.contains(std::string(name)); }

void Table::handle(platform::Call call) {
  {
    // The lock covers the gate alone. A quick command may run inside dispatch, and with the lock
    // still held a stop called from its body would deadlock.
    std::lock_guard lock(gate_mutex_);
    if (stopped_) return;
    if (!open_) {
      waiting_.push_back(std::move(call));
      return;
    }
  }
  dispatch(std::move(call));
}

void Table::open() {
  std::vector<platform::Call> waiting;
  {
    std::lock_guard lock(gate_mutex_);
    if (open_ || stopped_) return;
    open_ = true;
    waiting.swap(waiting_);
  }
  for (auto& call : waiting) dispatch(std::move(call));
}

void Table::stop() {
  {
    std::lock_guard lock(gate_mutex_);
    stopped_ = true;
    waiting_.clear();
  }
  lane_.stop();
}

void Table::start() {
  for (const auto& step : start_steps_) step();
}

bool Table::finish(std::chrono::steady_clock::duration bound) {
  stop();
  if (!finished_) {
    // Set before the steps run, so that a second finish, say to wait longer after a false, does
    // not repeat them.
    finished_ = true;
    for (const auto& step : exit_steps_) step();
  }
  return pool_.shutdown_within(bound);
}

bool Table::keeps_running() const {
  for (const auto& holds : keep_running_)
    if (holds()) return true;
  return false;
}

std::size_t Table::running_programs() const {
  std::size_t n = 0;
  for (const auto& count : running_programs_) n += count();
  return n;
}

void Table::dispatch(platform::Call call) {
  const Entry* entry = nullptr;
  if (call.command.starts_with("plugin:")) {
    // Checked before the lookup: a key without a grant gets the ACL text whether or not such a
    // built-in is registered.
    if (!builtin_allowed(call.command, call.caller.label, is_program_page(call.caller.url))) {
      call.reply(fail(fmt::format("Command {} not allowed by ACL", call.command)));
      return;
    }
    auto it = builtins_.find(call.command);
    if (it != builtins_.end()) entry = &it->second;
  } else {
    auto it = commands_.find(call.command);
    if (it != commands_.end()) entry = &it->second;
  }
  if (!entry) {
    call.reply(fail(fmt::format("Command {} not found", call.command)));
    return;
  }
  if (entry->kind == Kind::Sync) {
    lane_.post([this, entry, call = std::move(call)]() mutable { call.reply(execute(*entry, call)); });
    return;
  }
  if (entry->kind == Kind::Quick) {
    lane_.run_here_or_post([this, entry, call = std::move(call)]() mutable { call.reply(execute(*entry, call)); });
    return;
  }
  // Shared because a failed submit drops the job: the call must outlive it to be answered below.
  auto shared = std::make_shared<platform::Call>(std::move(call));
  if (!pool_.submit([this, entry, shared] { shared->reply(execute(*entry, *shared)); }, entry->job_class))
    shared->reply(failure(*entry, shared->command, "no worker thread could be started"));
}

bool Table::submit(std::function<void()> job, BlockingPool::Fault on_fault) {
  return pool_.submit(std::move(job), BlockingPool::Class::Long, std::move(on_fault));
}

// For an Async command, the worker failure "Could not save: " and the cause "disk full" give
// "Could not save: disk full"; without the trailing ": " the text is sent alone and the cause
// appears only in the log. Other commands and built-ins get the general text.
Answer Table::failure(const Entry& entry, const std::string& command, const std::string& cause) {
  if (entry.kind != Kind::Async || entry.worker_failure.empty()) return fail(fmt::format("Command {} failed: {}", command, cause));
  if (entry.worker_failure.ends_with(": ")) return fail(entry.worker_failure + cause);
  return fail(entry.worker_failure);
}

Answer Table::execute(const Entry& entry, platform::Call& call) {
  // A fault inside a command is logged and answered; the application keeps running.
  std::string cause;
  try {
    Context ctx{host_, call.caller};
    Answer answer = entry.body(ctx, call.args, call.bytes_payload);
    // The arguments are let go before the answer is sent.
    call.args = json();
    return answer;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown error";
  }
  report_panic(fmt::format("command {} failed: {}", call.command, cause));
  return failure(entry, call.command, cause);
}

// Passes by the gate, the lane and the pool, and looks only among the ordinary commands, so a
// "plugin:" key is answered as not found.
Answer Table::run_now(platform::Call call) {
  auto it = commands_.find(call.command);
  if (it == commands_.end()) return fail(fmt::format("Command {} not found", call.command));
  return execute(it->second, call);
}

}  // namespace buildloft::command
