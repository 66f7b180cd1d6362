/*
 * Connects the page commands to the history, the two reports and the service windows. Registration
 * moves the setup into shared storage that the handlers capture, and adds a start step for
 * outcomes left pending. Each handler checks that the call comes from the main window before doing
 * its work, then turns the result into a JSON answer or a failure text. Pages name a destination
 * by key, and the address itself comes from the fixed table here.
 */
#include "ecosystem/ecosystem.hpp"

#include <array>
#include <memory>
#include <utility>

#include "command/caller_guard.hpp"
#include "command/table.hpp"
#include "core/runtime_root.hpp"
#include "ecosystem/services.hpp"
#include "quorlenix_cli/services.hpp"

namespace buildloft::ecosystem {

namespace {

using command::Answer, command::Context;
namespace arg = command::arg;

struct Destination {
  std::string_view key;
  std::string_view host;
  std::string_view path;
};

// Keep the size equal to the number of rows: one row too many does not compile, and one too few
// leaves an entry with an empty key that an empty product name would match.
constexpr std::array<Destination, 10> kDestinations = {{
    {"portal", services::kPortalHost, "/"},
    {"billing", services::kPortalHost, "/credits"},
    {"melody", services::kMelodyHost, "/"},
    {"devstudio", quorlenix_cli::services::kCodingHost, "/"},
    {"helmsman", services::kHelmsmanHost, "/"},
    {"outreach", services::kHelmsmanHost, "/agentic-autopilot"},
    {"releases", services::kReleasesHost, "/"},
    {"forum", services::kForumHost, "/"},
    {"socials", services::kHelmsmanHost, "/social-connections"},
    {"calendar", services::kHelmsmanHost, "/content-board"},
}};

// The answer of a command that answers nothing.
Answer done(const Status& s) {
  if (!s) return fail(s.error());
  return ordered_json(nullptr);
}

}  // namespace

std::optional<std::string> ecosystem_destination(std::string_view product) {
  // Keys match exactly, case included; "billing" gives the portal host followed by "/credits".
  for (const auto& d : kDestinations)
    if (d.key == product) return "https://" + std::string(d.host) + std::string(d.path);
  return std::nullopt;
}

Status ecosystem_open(platform::Shell& shell, std::string_view product) {
  auto url = ecosystem_destination(product);
  if (!url) return fail("Unknown ecosystem destination.");
  // The label comes from the key and not the host, so destinations sharing a host get separate
  // windows, while opening the same key again brings back its existing one.
  const std::string label = "ecosystem-" + std::string(product);
  if (shell.has_window(label)) {
    if (auto r = shell.show(label); !r) return r;
    return shell.focus(label);
  }
  platform::WindowConfig config;
  config.label = label;
  config.url = *url;
  config.title = "Quorlenix Ecosystem";
  config.width = 1280;
  config.height = 900;
  config.program_page = false;
  return shell.create_window(config);
}

void register_ecosystem(command::Table& t, EcosystemSetup setup) {
  // The handlers outlive this call and share one setup. Its sources member is a reference, so the
  // object behind it must live as long as the handlers can run.
  auto shared = std::make_shared<EcosystemSetup>(std::move(setup));
  t.at_start([] {
    // A failure is logged and goes no further; the outcomes stay pending for a later write.
    if (auto r = write_pending_runs(); !r) append_log_line("activity history: pending outcomes not written: " + r.error());
  });

  t.sync<arg::Record<LocalRun>>("record_local_run", {"run"}, [](Context& ctx, LocalRun run) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    return done(record_local_run(std::move(run)));
  });
  t.async<>("ecosystem_activity", "Activity task failed", {}, [shared](Context& ctx) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    return ecosystem_activity(shared->sources);
  });
  t.async<>("ecosystem_readiness", "Readiness task failed", {}, [shared](Context& ctx) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    // Without a settings callback both paths are unset, and the report falls back to the
    // environment variables.
    auto report = ecosystem_readiness(shared->sources, shared->agent_settings ? shared->agent_settings() : AgentSettings{});
    if (!report) return fail(report.error());
    return ordered_json(*report);
  });
  t.async<arg::Text>("ecosystem_open", "", {"product"},
                     [](Context& ctx, std::string product) -> Answer {
                       if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
                       return done(ecosystem_open(ctx.host.shell, product));
                     });
  t.sync<>("ecosystem_quit", {}, [shared](Context& ctx) -> Answer {
    if (auto r = command::ensure_main_window_caller(ctx.caller); !r) return fail(r.error());
    // The callback, when given, replaces the direct exit request; the two are not combined.
    if (shared->quit)
      shared->quit();
    else
      ctx.host.shell.request_exit(0);
    return ordered_json(nullptr);
  });
}

}  // namespace buildloft::ecosystem
