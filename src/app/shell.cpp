#include "app/shell.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>

#include <fmt/format.h>

#include "app/frontend.hpp"
#include "app/modules.hpp"
#include "app/start_options.hpp"
#ifdef BUILDLOFT_TEST_HOOKS
#include "app/test_services.hpp"
#endif
#include "command/caller_guard.hpp"
#include "core/atomic_file.hpp"
#include "core/curl.hpp"
#include "core/folders.hpp"
#include "core/panic.hpp"
#include "core/runtime_root.hpp"
#include "platform/single_instance.hpp"

namespace buildloft::app {

namespace {

// How long exit waits for asynchronous calls still running.
constexpr auto kExitDrain = std::chrono::seconds(3);

// A start step failed: the PANIC record in the log, one readable line on the
// standard error stream, exit code 101.
[[noreturn]] void start_failed(std::string_view reason, std::string_view read, std::string_view todo,
                               std::source_location where = std::source_location::current()) {
  fatal_with_notice(fmt::format("error while building Quorlenix Buildloft: {}", reason),
                    start_failure_line(reason, read, todo), where);
}

// The setting the runtime root came from.
const char* runtime_root_variable() {
  for (const char* name : {"QUORLENIX_BUILDLOFT_RUNTIME_ROOT", "XDG_STATE_HOME"})
    if (const char* value = std::getenv(name); value && *value) return name;
  return "HOME";
}

std::string outcome(const Result<bool>& r) {
  return r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", r.error());
}

// The context is built on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8'388'608);
  struct Slot {
    std::optional<AppContext> context;
  } slot;
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Slot*>(p)->context = build_app_context();
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    const std::string reason = "unable to create thread with 8MiB stack: " + os_error_text(rc);
    fatal_with_notice(reason, start_failure_line(reason, {}, "end programs that are not needed and start it again"));
  }
  pthread_join(thread, nullptr);
  if (!slot.context) {
    const std::string line = start_failure_line("the generated application context failed during its creation",
                                                {}, log_has_the_details());
    std::fputs(line.c_str(), stderr);
    ::_exit(101);
  }
  return std::move(*slot.context);
}

// With this variable set, the instant the first page call is answered goes to
// the standard error stream, for start-up benchmarks.
constexpr const char* kStartupMarkVariable = "QUORLENIX_BUILDLOFT_STARTUP_MARK";

std::function<void(Result<ordered_json>)> with_startup_mark(std::function<void(Result<ordered_json>)> reply) {
  return [reply = std::move(reply)](Result<ordered_json> answer) {
    reply(std::move(answer));
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch());
    std::fprintf(stderr, "first page call answered at %.3f\n", ms.count());
  };
}

}  // namespace

Status setup(App& app) {
  append_log_line("setup() start");
  app.table.start();
  if (!app.shell.has_window("main")) {
    append_log_line("main window NOT FOUND in setup()");
  } else {
    append_log_line("main window found, visible=" + outcome(app.shell.is_visible("main")));
    (void)app.shell.show("main");
    (void)app.shell.focus("main");
    append_log_line("after show(), visible=" + outcome(app.shell.is_visible("main")));
  }
  if (app.modules.social)
    if (auto r = native_social::recover_social_worker(*app.modules.social); !r)
      append_log_line("Worker recovery: " + r.error());
  platform::TrayConfig tray;
  tray.id = app.context.identifier;
  tray.tooltip = std::string(kTrayTooltip);
  tray.items = {{"show", "Open Quorlenix Buildloft"}, {"quit", "Quit Buildloft (stop local jobs)"}};
  tray.icon_rgba = app.context.window_icon_rgba;
  if (auto r = app.shell.create_tray(tray, [&app](std::string_view id) { handle_tray_menu(app, id); }); !r)
    return fail(r.error());
  append_log_line("setup() end");
  return {};
}

void focus_main_window(App& app, const std::string& launch_token) {
  if (!app.shell.has_window("main")) return;
  (void)app.shell.show("main");
  (void)app.shell.unminimize("main");
  (void)app.shell.present("main", launch_token);
}

namespace {

// The desktop's token of this launch: a Wayland activation token or an X
// startup notification id.
std::string launch_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

}  // namespace

std::string running_programs_text(std::size_t terminals) {
  return terminals == 1 ? "1 terminal is still running a program"
                        : fmt::format("{} terminals are still running programs", terminals);
}

namespace {

// Runs `exit` at once, or once the user confirms it when terminals run programs.
// `quit`: the request ends the program whatever keeps it running.
void confirm_exit(App& app, bool quit, std::function<void()> exit) {
  const std::size_t running = app.table.running_programs();
  if (running == 0) {
    exit();
    return;
  }
  // One question at a time: a second request while it shows waits for its
  // answer, and the stronger of the two is what the answer confirms.
  if (app.exit_question_open) {
    app.exit_question_quits = app.exit_question_quits || quit;
    return;
  }
  app.exit_question_open = true;
  app.exit_question_quits = quit;
  platform::Question question;
  question.parent = "main";
  question.title = std::string(kCloseQuestion);
  question.heading = std::string(kCloseQuestion);
  question.detail = running_programs_text(running);
  question.choices = {{"cancel", "_Cancel"}, {"close", "C_lose"}};
  question.default_choice = "cancel";
  app.shell.ask(question, [&app, exit = std::move(exit)](std::string_view choice) {
    app.exit_question_open = false;
    const bool quits = std::exchange(app.exit_question_quits, false);
    if (choice != "close") return;
    if (quits)
      app.shell.request_exit(0);
    else
      exit();
  });
}

}  // namespace

void quit_buildloft(App& app) {
  confirm_exit(app, true, [&app] { app.shell.request_exit(0); });
}

void handle_tray_menu(App& app, std::string_view id) {
  if (id == "show") {
    focus_main_window(app);
  } else if (id == "quit") {
    quit_buildloft(app);
  }
}

bool keep_running_on_close(const Result<json>& summary) {
  if (!summary || !summary->is_object()) return false;
  auto enabled = summary->find("enabled");
  if (enabled != summary->end() && enabled->is_boolean() && enabled->get<bool>()) return true;
  auto active = summary->find("active");
  return active != summary->end() && !active->is_null();
}

bool handle_main_window_close(App& app, std::string_view label, platform::WindowEvent event) {
  if (event != platform::WindowEvent::CloseRequested || label != "main") return false;
  // Hidden, the program and its terminals keep running: nothing to ask.
  if (app.table.keeps_running()) {
    (void)app.shell.hide("main");
    return true;
  }
  // The policy is read again once the question is answered.
  confirm_exit(app, false, [&app] {
    if (app.table.keeps_running())
      (void)app.shell.hide("main");
    else
      app.shell.request_exit(0);
  });
  return true;
}

int run(platform::Desktop& desktop, const RunOptions& options) {
  install_panic_hook();
  append_log_line("run() start");
  // Without its runtime root the program has no log and no private files.
  if (auto root = resolve_runtime_root(); !root) {
    const std::string_view variable = runtime_root_variable();
    constexpr std::string_view kElsewhere = "to a private folder of your own, outside /tmp, /var/tmp and /dev/shm";
    // Under HOME, the folder is HOME's state folder: another one is set with XDG_STATE_HOME.
    if (variable == "HOME")
      start_failed(root.error(), variable_as_read("XDG_STATE_HOME") + ", " + variable_as_read("HOME"),
                   fmt::format("free space in that folder or make it writable, or set XDG_STATE_HOME {}", kElsewhere));
    start_failed(root.error(), variable_as_read(variable.data()), fmt::format("set {} {}", variable, kElsewhere));
  }

  // A second launch hands over to the running instance before anything else happens.
  std::unique_ptr<platform::SingleInstance> instance;
  {
    constexpr const char* kRunTodo =
        "set XDG_RUNTIME_DIR to your session's private runtime folder (usually /run/user/<your user id>)";
    auto dir = platform::SingleInstance::default_dir(std::string(kIdentifier));
    if (!dir) start_failed(dir.error(), variable_as_read("XDG_RUNTIME_DIR"), kRunTodo);
    char cwd[4096];
    json launch{{"args", options.args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}};
    if (std::string token = launch_token(); !token.empty()) launch["launchToken"] = std::move(token);
    auto acquired = platform::SingleInstance::acquire(*dir, launch);
    if (!acquired) start_failed(acquired.error(), variable_as_read("XDG_RUNTIME_DIR"), kRunTodo);
    if (acquired->first == platform::SingleInstance::Outcome::HandedOver) return 0;
    if (acquired->first == platform::SingleInstance::Outcome::NoAnswer) {
      const auto pid = platform::SingleInstance::owner_pid(*dir);
      const std::string process = pid ? fmt::format(" (process {})", *pid) : std::string();
      start_failed(fmt::format("the running copy{} does not answer", process), {},
                   fmt::format("wait until its window appears, or end it{} and start it again",
                               pid ? fmt::format(" (kill {})", *pid) : std::string()));
    }
    instance = std::move(acquired->second);
  }
  // A later launch hands its arguments over as they are; a first one starts
  // only with options it knows.
  if (options.unknown_option) {
    const char* what = options.unknown_option->starts_with('-') ? "option" : "argument";
    append_log_line(fmt::format("start refused: unknown {} {}", what, *options.unknown_option));
    std::fprintf(stderr, "unknown %s %s (see --help)\n", what, options.unknown_option->c_str());
    return 2;
  }

#ifdef BUILDLOFT_TEST_HOOKS
  std::optional<TestServices> test_services;
  if (options.test_services) {
    auto loaded = load_test_services(*options.test_services);
    if (!loaded)
      start_failed(loaded.error(), fmt::format("--test-services {}", options.test_services->string()),
                   "name a test services file that the test run wrote");
    test_services = std::move(*loaded);
    apply_test_services(*test_services);
  }
#endif

  // Declared in the order they may be used: each outlives what uses it.
  const AppContext context = build_context_on_thread();
  AppState state;
  Modules modules;
  LibsecretBackend secrets{std::string(kByokVaultService)};
  SecretVault vault{secrets};
  LibsecretBackend account_secrets{"io.quorlenix.buildloft.account"};
  command::Host host{desktop, vault};
  command::Table table(host);
  App app{desktop, state, modules, context, table, vault};
  app.release_instance = [&instance] { instance->release(); };
#ifdef BUILDLOFT_TEST_HOOKS
  app.test_services = test_services ? &*test_services : nullptr;
  if (options.automation) app.start_args.emplace_back("--automation");
  if (options.test_services) {
    std::error_code ec;
    const auto file = std::filesystem::absolute(*options.test_services, ec);
    app.start_args.emplace_back("--test-services");
    app.start_args.push_back(ec ? options.test_services->string() : file.string());
  }
#endif
  app.account_store = &account_secrets;
  register_commands(app);

  instance->listen([&app](const json& launch) {
    std::string token;
    if (auto it = launch.find("launchToken"); it != launch.end() && it->is_string()) token = it->get<std::string>();
    app.shell.post([&app, token = std::move(token)] { focus_main_window(app, token); });
  });

  platform::DesktopConfig config;
  config.app_id = context.identifier;
  config.product_name = context.product_name;
  config.version = context.version;
  config.window_icon_rgba = context.window_icon_rgba;
#ifdef BUILDLOFT_TEST_HOOKS
  config.automation = options.automation;
#endif
  config.developer_tools = command::dev_build();
  config.is_program_page = [](std::string_view url) { return command::is_program_page(url); };
  config.opener_allows = [](std::string_view url) { return opener_allows(url); };
  // Called on the GUI thread once the web context, and with it the media origin, is open.
  config.serve_packaged = [&desktop](std::string_view url) {
    return frontend::serve_packaged_request(url, frontend::kPackagedOrigin, desktop.media_origin());
  };
  config.on_call = [&table, mark = std::make_shared<std::atomic<bool>>(std::getenv(kStartupMarkVariable) != nullptr)](
                       platform::Call call) {
    if (mark->load(std::memory_order_relaxed) && mark->exchange(false)) call.reply = with_startup_mark(std::move(call.reply));
    table.handle(std::move(call));
  };
  config.on_window_event = [&app](std::string_view label, platform::WindowEvent e) {
    return handle_main_window_close(app, label, e);
  };
  const auto data = folders::app_data_dir();
  const auto cache = folders::app_cache_dir();
  config.data_dir = data ? *data / "webview" : std::filesystem::path();
  config.cache_dir = cache ? *cache / "webview" : std::filesystem::path();
  // WebKit makes its folders with the umask's rights: these hold them privately.
  for (const auto& dir : {config.data_dir, config.cache_dir}) (void)make_private_folders(dir);
#ifdef BUILDLOFT_TEST_HOOKS
  if (test_services) {
    config.test_network = true;
    config.test_routes = test_services->routes;
    config.test_ca_file = test_services->ca_file;
  }
#endif
  if (auto built = desktop.build(std::move(config)); !built)
    fatal_with_notice("error while building Quorlenix Buildloft: " + built.error(), start_failure_notice(built.error()));

  const int code = desktop.run([&] {
    for (const auto& w : context.windows) {
      if (auto r = desktop.create_window(w); !r)
        fatal_with_notice("Failed to setup app: " + r.error(), start_failure_line(r.error(), {}, log_has_the_details()));
    }
    // The page's first navigation checks its address with libcurl: it is
    // opened while the web process starts.
    curl::open_in_background();
    if (auto r = setup(app); !r)
      fatal_with_notice("Failed to setup app: error encountered during setup hook: " + r.error(),
                        start_failure_line(r.error(), {}, log_has_the_details()));
    table.open();
  });

  // Exit: the lane finishes its running call, the modules' exit steps end
  // every terminal session and every supervised child, and asynchronous
  // calls get a few seconds to end. Later launches wait until the instance
  // lock goes, last.
  const bool drained = table.finish(kExitDrain);
  instance->stop_listening();
  if (!drained) {
    // Calls still running use the program's state: it is never destroyed,
    // and the process ends here, the lock with it.
    append_log_line("exit: asynchronous commands still running were abandoned");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  desktop.shutdown();
  return code;
}

}  // namespace buildloft::app
