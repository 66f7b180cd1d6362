/*
 * Signs the tool in and out by running it as a child process, and registers the account commands.
 * Silent login hands the password to the tool and judges the result by both its exit and its
 * output, while the window login only starts a terminal emulator and returns. Logout runs the tool
 * and then deletes the credential files itself, so it can succeed even when the tool is missing.
 * Login, launch and logout each resolve the program once, so the check for a missing tool and the
 * run concern the same path.
 */
#include "quorlenix_cli/signin.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command/table.hpp"
#include "core/ascii.hpp"
#include "core/os_path.hpp"
#include "core/panic.hpp"
#include "core/search_path.hpp"
#include "core/utf8.hpp"
#include "quorlenix_cli/command_line.hpp"
#include "quorlenix_cli/credentials.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "core/process/supervise.hpp"
#include "quorlenix_cli/proxy.hpp"
#include "quorlenix_cli/services.hpp"

namespace buildloft::quorlenix_cli {

namespace {

// Must stay in lower case: the output is lowered before it is searched for this text.
constexpr std::string_view kLoginSuccessMarker = "logged in successfully";
constexpr std::string_view kNotFoundOnPath = "Quorlenix CLI not found on PATH.";
constexpr std::string_view kLoginFailed = "Login failed. Check your email and password and try again.";
constexpr std::string_view kLoginWindowOpened = "Login window opened. Complete login there, then click Refresh status.";

// Run by /bin/sh in the terminal window; the tool's path arrives as $1, so no
// part of it is ever read as shell text.
constexpr const char* kLoginScript =
    "\"$1\" login && echo && echo 'When login is complete, return to Quorlenix Buildloft and click Refresh status.'\n"
    "printf '\\nPress Enter to close this window.'\n"
    "read -r _\n";

// Terminal emulators in the order they are tried, with the option after which
// the command and its arguments follow.
struct Emulator {
  std::string_view name;
  std::string_view command_option;
};
constexpr std::array<Emulator, 4> kEmulators = {{
    {"x-terminal-emulator", "-e"},
    {"gnome-terminal", "--"},
    {"konsole", "-e"},
    {"xterm", "-e"},
}};

// The last line holding more than white space, trimmed.
std::optional<std::string> last_non_blank_line(std::string_view text) {
  // Overwritten by each line that has text, so the last one wins: "a\n b \n\n" gives "b", and text
  // of blank lines alone gives nothing.
  std::optional<std::string> last;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto trimmed = trim_white_space(line); !trimmed.empty()) last = std::string(trimmed);
    // A final line without a line feed ends the loop here; going on would add 1 to npos, which
    // wraps to 0, and the same text would be read forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return last;
}

// Success needs both a good exit and the marker in the output. An exit reported as success without
// the marker is still a failure, told by the tool's last line, or by the general text when it
// printed nothing.
Result<std::string> login_outcome(const process::ProcessOutcome& exit) {
  const std::string& output = exit.output;
  if (exit.success && ascii_lower(output).find(kLoginSuccessMarker) != std::string::npos)
    return std::string(trim_white_space(output));
  if (auto line = last_non_blank_line(output)) return fail(std::move(*line));
  return fail(std::string(kLoginFailed));
}

std::string timeout_text(std::chrono::seconds limit) {
  return fmt::format("Login timed out after {}s. Check your network connection and try again.", limit.count());
}

// ---- The terminal window -------------------------------------------------------------

// The emulator's path and the arguments that run our script with the tool as $1.
std::optional<std::vector<std::string>> terminal_command(const std::string& tool) {
  // The first emulator found on the search path is used; if that one then fails to start, the
  // others are not tried.
  for (const Emulator& e : kEmulators) {
    // After "-c" and the script, "sh" fills $0, which is what makes the tool's path arrive as $1.
    // Dropping it would shift the path into $0 and leave $1 empty.
    if (auto path = find_on_search_path(e.name))
      return std::vector<std::string>{*path, std::string(e.command_option), "/bin/sh", "-c", kLoginScript, "sh", tool};
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> quorlenix_login(const std::optional<std::string>& cli_path, std::string_view email,
                                    std::string_view password) {
  return quorlenix_login_within(cli_path, email, password, kLoginTimeLimit);
}

Result<std::string> quorlenix_login_within(const std::optional<std::string>& cli_path, std::string_view email,
                                           std::string_view password, std::chrono::seconds limit) {
  const std::string program = resolve_cli_program(cli_path);
  // The address is trimmed but the password is not, since white space can be part of a password.
  // One made of spaces alone therefore passes the check for an empty password.
  const std::string address(trim_white_space(email));
  if (address.empty()) return fail("Email is required.");
  if (password.empty()) return fail("Password is required.");
  if (cli_tool_missing(program)) return fail(cli_not_found_install_text());

  process::ProcessCommand command = build_cli_command(program, {"login", "-e", address});
  // The password goes only through the pipe, followed by one line feed.
  command.stdin_text = std::string(password) + '\n';
  // One wait, with no disk checks.
  auto outcome = process::supervise_process(
      command, limit, {.run_kind = "login", .reservation = kLoginRunReservation, .check_disks = false});
  // A child that ran to its end is judged by its output, even when it failed; the switch below
  // deals only with runs that supervision could not complete.
  if (outcome) return login_outcome(*outcome);
  process::SupervisionFailure& f = outcome.error();
  switch (f.kind) {
    case process::SupervisionFailure::Kind::Setup:
      return fail(std::move(f.text));
    case process::SupervisionFailure::Kind::Start:
      return fail("Failed to start quorlenix login: " + os_error_text(f.os_error));
    case process::SupervisionFailure::Kind::Input:
      // The tool was killed: it can no longer get its credentials.
      return fail("Failed to send credentials: " + os_error_text(f.os_error));
    case process::SupervisionFailure::Kind::Wait:
      return fail("Login process failed: " + os_error_text(f.os_error));
    case process::SupervisionFailure::Kind::Disconnected:
    case process::SupervisionFailure::Kind::TimedOut:
    case process::SupervisionFailure::Kind::Disk:
      break;
  }
  return fail(timeout_text(limit));
}

Result<std::string> launch_quorlenix_login(const std::optional<std::string>& cli_path) {
  const std::string program = resolve_cli_program(cli_path);
  if (cli_tool_missing(program)) return fail(cli_not_found_install_text());
  const auto opening_failed = [](int error) { return fail("Failed to open login terminal: " + os_error_text(error)); };
  // Arguments reach a new process as C strings, so a path with a NUL inside would be cut short and
  // name another program.
  if (has_nul(program)) return opening_failed(EINVAL);
  auto argv = terminal_command(program);
  // With no known emulator installed, the user sees the system's "no such file" text, as if the
  // terminal program itself had been missing.
  if (!argv) return opening_failed(ENOENT);
  if (auto started = process::start_detached_process(*argv); !started) return opening_failed(started.error());
  return std::string(kLoginWindowOpened);
}

Result<std::string> quorlenix_logout(const std::optional<std::string>& cli_path) {
  const std::string program = resolve_cli_program(cli_path);
  // A missing tool is stored as a failed outcome instead of returned, so that the files below are
  // still removed.
  Result<std::string> outcome =
      cli_tool_missing(program)
          ? Result<std::string>(fail(std::string(kNotFoundOnPath)))
          : process::run_command_with_timeout(build_cli_command(program, {"logout"}), kLogoutTimeLimit);

  // Runs after the tool's own logout and whatever its result. A file that is not there makes
  // unlink fail, which only leaves the flag as it was.
  bool deleted = false;
  for (const auto& file : cli_credential_files())
    if (::unlink(file.c_str()) == 0) deleted = true;

  // The tool's success decides first. If it failed but at least one file was removed, the user
  // still counts as logged out and the tool's error is quoted in the answer; with nothing removed,
  // that error is the result.
  if (outcome) {
    if (trim_white_space(*outcome).empty()) return std::string("Logged out.");
    return std::move(*outcome);
  }
  if (deleted) return fmt::format("Logged out (cleared local session; CLI logout reported: {}).", outcome.error());
  return fail(std::move(outcome.error()));
}

void register_cli_account_commands(command::Table& t) {
  using command::Answer;
  using command::Context;
  namespace arg = command::arg;
  // Turns a text result into a JSON string or an error. The handlers capture it by value because
  // they are called after this function has returned.
  const auto text_answer = [](Result<std::string> r) -> Answer {
    if (!r) return fail(std::move(r.error()));
    return json(std::move(*r));
  };

  t.async<arg::OptText, arg::Text, arg::Text>(
      "quorlenix_login", "Login task failed to complete: ", {"cliPath", "email", "password"},
      [text_answer](Context&, std::optional<std::string> cli_path, std::string email, std::string password) {
        return text_answer(quorlenix_login(cli_path, email, password));
      });
  // Registered as sync, unlike login and logout: it returns once the window has been started and
  // does not wait for the tool.
  t.sync<arg::OptText>("launch_quorlenix_login", {"cliPath"},
                       [text_answer](Context&, std::optional<std::string> cli_path) {
                         return text_answer(launch_quorlenix_login(cli_path));
                       });
  t.async<arg::OptText>("quorlenix_logout", "Logout task failed to complete: ", {"cliPath"},
                        [text_answer](Context&, std::optional<std::string> cli_path) {
                          return text_answer(quorlenix_logout(cli_path));
                        });
  t.async<arg::OptBool, arg::OptText>(
      "quorlenix_auth_status", "Auth check task failed to complete: ", {"verify", "cliPath"},
      [](Context&, std::optional<bool> verify, std::optional<std::string> cli_path) -> Answer {
        // Even a failed check answers a status.
        std::string cause;
        // Exceptions are caught here so that the page gets a status it can show instead of a
        // failed command. An absent "verify" counts as false.
        try {
          return quorlenix_auth_status(verify.value_or(false), cli_path).to_json();
        } catch (const std::exception& e) {
          cause = e.what();
        } catch (...) {
          cause = "unknown error";
        }
        report_panic("command quorlenix_auth_status failed: " + cause);
        return failed_auth_status(cause).to_json();
      });
  t.sync<>("quorlenix_auth_token", {}, [](Context&) -> Answer {
    auto token = quorlenix_auth_token();
    // Having no token is a normal answer, sent as JSON null, not an error.
    return token ? json(*token) : json(nullptr);
  });
  t.async<arg::Text, arg::Text, arg::OptText, arg::OptText>(
      "quorlenix_http_proxy", "HTTP proxy task failed to complete: ", {"method", "url", "token", "body"},
      [](Context&, std::string method, std::string url, std::optional<std::string> token,
         std::optional<std::string> body) -> Answer {
        auto r = quorlenix_http_proxy(method, url, token, body);
        // Fails only when the proxy gave no response; a response with an error status goes to the
        // page as JSON.
        if (!r) return fail(std::move(r.error()));
        return r->to_json();
      });
}

}  // namespace buildloft::quorlenix_cli
