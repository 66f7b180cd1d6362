// The one list of the program's modules, read top to bottom: each registers
// its commands, and its start-up and exit steps, which run in this order.
#include "app/diagnostics.hpp"
#include "app/modules.hpp"
#include "app/settings.hpp"
#include "app/shell.hpp"
#ifdef BUILDLOFT_TEST_HOOKS
#include "app/test_services.hpp"
#endif
#include "assistant/assistant.hpp"
#include "ecosystem/ecosystem.hpp"
#include "ecosystem_auth/ecosystem_auth.hpp"
#include "fs_util/fs_util.hpp"
#include "fs_util/plan_transaction.hpp"
#include "core/runtime_root.hpp"
#include "media_byok/media_byok.hpp"
#include "native_social/native_social.hpp"
#include "pty/pty.hpp"
#include "quorlenix_cli/quorlenix_cli.hpp"
#include "text_model/text_model.hpp"
#include "updater/updater.hpp"
#include "workspace/workspace.hpp"

namespace buildloft::app {

// Besides filling the table, this joins modules that do not call each other directly, by handing
// one module's callbacks to another. Several callbacks hold app by reference, so app must outlive
// the table and the modules. The updater's setup takes start_args and release_instance here, so
// both must be filled in before the call.
void register_commands(App& app) {
  command::Table& t = app.table;
  updater::UpdaterSetup update{.current_version = app.context.version,
                               .relaunch_args = app.start_args,
                               .release_instance = app.release_instance};
  native_social::SocialSetup social{.product = std::string(kProductName),
                                    .version = app.context.version,
                                    .make_browser = native_social::make_chromium_browser};
#ifdef BUILDLOFT_TEST_HOOKS
  // Has to come before the registrations below, because both setups are moved into their modules
  // there.
  adjust_for_test_services(app.test_services, {.updater = update, .social = social});
#endif

  register_shell_commands(t, app.context);
  register_builtins(t, app.context);
  workspace::register_workspace_commands(t, app.modules.workspaces);
  register_settings_commands(t, app);
  register_diagnostics_command(t, app);
  text_model::register_text_model_commands(t);
  // A plan run that fs_util recovers is marked as interrupted in the ecosystem's own record. If
  // that fails, the reason goes to the log and the recovery is not told.
  fs_util::register_fs_util_commands(t, {.mend_plan_run = [](const fs_util::RecoveredPlanRun& run) {
                                          if (auto r = ecosystem::mark_run_interrupted(run.run_id, run.workspace,
                                                                                       run.summary, run.finished_note);
                                              !r)
                                            append_log_line("code plan run record not mended: " + r.error());
                                        }});
  pty::register_pty_commands(t, app.modules.pty_sessions);
  quorlenix_cli::register_quorlenix_cli(t);
  updater::register_updater(t, std::move(update));
  app.modules.assistant = assistant::register_assistant(t, {.workspaces = &app.modules.workspaces});
  // The capture copies the handle when the closure is made, so this must follow the assignment
  // above; made earlier, it would hold the old value.
  app.modules.activity_sources.set_assistant_history(
      [assistant = app.modules.assistant] { return assistant::assistant_history(*assistant); });
  app.modules.social = native_social::register_native_social(t, std::move(social));
  app.modules.activity_sources.set_social_summary(
      [social = app.modules.social] { return native_social::social_worker_summary(*social); });
  // The worker summary is read anew each time the table asks, so the answer follows what the
  // social worker is doing at that moment.
  t.keep_running_while(
      [social = app.modules.social] { return keep_running_on_close(native_social::social_worker_summary(*social)); });
  ecosystem::register_ecosystem(t, {.sources = app.modules.activity_sources,
                                    .agent_settings =
                                        [&app] {
                                          // Copies the settings at each call, so a runtime or
                                          // Python path changed later is seen without registering
                                          // again.
                                          auto s = clone_settings(app.state);
                                          return ecosystem::AgentSettings{s.v4_runtime_path, s.v4_python_path};
                                        },
                                    .quit = [&app] { quit_buildloft(app); }});
  ecosystem_auth::register_ecosystem_auth(t, {.account_store = app.account_store});
  // Unlike the assistant and social handles, this one is not kept in app.modules; the closure
  // below carries its own copy past the end of this function.
  auto media = media_byok::register_media_byok(t, {});
  app.modules.activity_sources.set_media_history([media] { return media_byok::read_media_history(*media); });
}

}  // namespace buildloft::app
