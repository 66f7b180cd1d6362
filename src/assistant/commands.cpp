/*
 * Registers the assistant's commands and carries a message from the request to its saved answer. A
 * send stores the user message and a running reply under the store lock, registers a stop flag and
 * hands a copy of it all to a pool job. The job fills in the reply, then saves it, unregisters the
 * turn and emits the change event, in that order. A stop sets the shared flag and, for Helmsman,
 * also asks the service to cancel. Account changes are refused while a turn is registered, and
 * network requests are made without holding the store lock.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "assistant/assistant.hpp"
#include "assistant/helmsman.hpp"
#include "assistant/provider.hpp"
#include "assistant/service.hpp"
#include "assistant/services.hpp"
#include "command/caller_guard.hpp"
#include "command/table.hpp"
#include "core/folders.hpp"
#include "core/url.hpp"
#include "core/panic.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "text_model/text_model.hpp"
#include "workspace/workspace.hpp"

namespace buildloft::assistant {

namespace {

namespace fs = std::filesystem;
using command::Answer, command::Context;
namespace arg = command::arg;

constexpr const char* kInvalidSignIn = "Invalid sign-in details.";
constexpr const char* kWaitBeforeAccounts = "Wait for the current Assistant task before changing accounts.";
constexpr const char* kWaitBeforeDisconnect = "Wait for the current Assistant task to stop before disconnecting.";
constexpr const char* kNoSession = "Sign-in did not return a session";
constexpr const char* kNoIdentity = "Sign-in did not return an identity";
constexpr const char* kCouldNotSaveAccount = "Could not save account";
constexpr const char* kProjectNotFound = "Project not found";
constexpr const char* kStorageUnavailable = "Conversation storage unavailable";
constexpr const char* kConversationLimit =
    "Conversation limit reached. Continue an existing conversation or contact support to archive local history.";
constexpr const char* kWriteAMessage = "Write a message up to 24,000 bytes.";
constexpr const char* kInvalidRequestId = "Invalid request ID";
constexpr const char* kConnectOwner = "Connect the account that owns this conversation.";
constexpr const char* kRequestIdReused = "This request ID was already used with another message.";
constexpr const char* kAlreadyRunning =
    "An Assistant response is already running. Wait or stop it before sending another message.";
constexpr const char* kStartNew = "Start a new conversation to continue.";
constexpr const char* kAccountMismatch = "Conversation account mismatch";
constexpr const char* kNoActiveRequest = "No active request";
constexpr const char* kConnectToCancel = "Connect Helmsman to request cancellation";
// This text and the next two are stored as the reply's progress, not returned as errors: while the
// turn starts, after a stop is asked for, and once a stopped turn has ended.
constexpr const char* kConnecting = "Connecting\u2026";
constexpr const char* kStopRequested =
    "Stop requested. Waiting for the current connection to finish; remote work may continue.";
constexpr const char* kStoppedWaiting =
    "Stopped waiting. Remote work may continue; check results before submitting again.";
constexpr const char* kTaskNotStarted = "The Assistant task could not be started.";
constexpr const char* kHistoryUnreadable =
    "Assistant history could not be read. Open Assistant for recovery details.";

// One label for all results, so a second result reuses the open window.
constexpr const char* kAssetWindow = "assistant-asset";
constexpr const char* kAssetNotSupported = "This asset destination is not supported";

// Counted in bytes, not characters: 12,000 two-byte characters just fit.
constexpr std::size_t kMaxMessageBytes = 24'000;
// Tested before a send adds its two messages, so a conversation holding 98 may grow to 100 and the
// next send is refused.
constexpr std::size_t kMaxMessages = 100;
constexpr std::size_t kMaxFolderEntries = 100;
constexpr std::size_t kMaxTokenBytes = 16'383;

ordered_json conversation_json(const Conversation& c) { return record::to_json(c); }

// One turn's own copies, handed from the send to its task.
struct Turn {
  // The conversation as written by the send, with the new user message and the running reply
  // already in it.
  Conversation snapshot;
  std::string text;
  // The reply being filled in; it has the same id as the stored one, which the saves update.
  Message message;
  // Shared with the running turns, which is how a stop reaches the job.
  StopFlag stop;
};

// Any route other than the user's own provider goes to Helmsman; the route was accepted by
// route_owner when the conversation was created.
Status run_assistant_turn(const Assistant& a, Turn& turn) {
  if (turn.snapshot.route == kRouteByok)
    return run_provider_turn(a.env, turn.snapshot, turn.text, turn.message, *turn.stop);
  return run_helmsman_turn(a.env, turn.snapshot, turn.text, turn.message, *turn.stop);
}

// The end of a turn: the final save, the unregistering and the event, on
// every way out. A turn cut off by the exit writes nothing more.
void end_turn(Assistant& a, Turn& turn, Status result) {
  // Read once, so that the save and the event agree even if the exit begins in between.
  const bool abandoned = a.env.has_exited();
  try {
    if (!abandoned) {
      // The flag comes before the result because a stopped stream returns success with the reply
      // still marked running. Without this test that status would be saved for good.
      if (turn.stop->load()) {
        turn.message.status = std::string(kStatusStopped);
        turn.message.progress = std::string(kStoppedWaiting);
      } else if (!result) {
        turn.message.status = std::string(kStatusNeedsAttention);
        turn.message.progress = result.error();
      }
      // A failed save is reported as an event and does not keep the turn registered.
      if (auto saved = a.store.save_assistant_message(turn.snapshot.id, turn.message); !saved)
        a.store.emit_storage_error(saved.error());
      if (a.after_final_save) a.after_final_save();
    }
  } catch (const std::exception& e) {
    report_panic(std::string("assistant turn ending failed: ") + e.what());
  } catch (...) {
    report_panic("assistant turn ending failed");
  }
  // Outside the try block, so an exception above cannot leave the turn registered; a leftover
  // entry would make each later send fail as already running. The event follows the removal, so a
  // listener that reacts to it can send again.
  a.store.running_turns().remove(turn.snapshot.id);
  if (!abandoned) a.store.emit_assistant_changed(turn.snapshot.id);
}

// The body of the pool job. An exception becomes a failed result, so end_turn is reached on either
// path and no exception from the turn gets to the pool.
void run_assistant_task(Assistant& a, Turn& turn) {
  Status result;
  try {
    result = run_assistant_turn(a, turn);
  } catch (const std::exception& e) {
    report_panic(std::string("assistant turn failed: ") + e.what());
    result = fail(std::string(kNoAnswer));
  } catch (...) {
    report_panic("assistant turn failed");
    result = fail(std::string(kNoAnswer));
  }
  end_turn(a, turn, std::move(result));
}

// Returns as soon as the turn is handed over; the answer itself arrives later through the store
// and its change events. All checks and the write happen under one lock, so a refused send changes
// nothing.
Answer send(const std::shared_ptr<Assistant>& a, const std::string& conversation_id, const std::string& text,
            const std::string& request_id) {
  // Trimming only tests for an empty message; the text is stored and sent as typed.
  if (text.size() > kMaxMessageBytes || trim_white_space(text).empty()) return fail(kWriteAMessage);
  if (!parses_as_uuid(request_id)) return fail(kInvalidRequestId);
  std::shared_ptr<Turn> turn;
  ordered_json answer;
  {
    StoreLock held = a->store.lock();
    auto conversation = a->store.read_conversation(held, conversation_id);
    if (!conversation) return fail(std::move(conversation.error()));
    if (!a->store.owner_is_connected(*conversation)) return fail(kConnectOwner);
    // Makes a repeated send harmless. The same ID with the same text returns the conversation as
    // it stands and starts no second turn; with another text it is refused. This runs before the
    // running check, so a retry during its own turn gets an answer and not an error. The role is
    // compared because the reply carries the same request ID.
    for (const Message& m : conversation->messages) {
      if (m.request_id != request_id || m.role != kRoleUser) continue;
      if (m.content == text) return conversation_json(*conversation);
      return fail(kRequestIdReused);
    }
    // Looks at the turns of every conversation, not just this one.
    if (a->store.running_turns().any()) return fail(kAlreadyRunning);
    if (conversation->messages.size() >= kMaxMessages) return fail(kStartNew);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Only the first message names the conversation; the cut is by characters, so it does not
    // split one.
    if (conversation->messages.empty()) conversation->title = first_characters(text, kTitleMaxChars);
    conversation->messages.push_back(
        Message{random_uuid_hyphenated(), request_id, std::string(kRoleUser), text, std::string(kStatusComplete), "", {}});
    // The reply is stored as running before any work starts, with the user's request ID, which a
    // later stop sends to the service.
    Message reply{random_uuid_hyphenated(), request_id, std::string(kRoleAssistant), "", std::string(kStatusRunning),
                  std::string(kConnecting), {}};
    conversation->messages.push_back(reply);
    conversation->updated_at = a->store.unix_millis_now();
    // Written before the turn is registered, so a failed write leaves no entry behind that nothing
    // would remove.
    if (auto written = a->store.write_conversation(held, *conversation); !written) return fail(written.error());
    // Still under the lock that covered the running check, so two sends cannot both find no turn
    // and both register one.
    a->store.running_turns().insert(held, conversation->id, stop);
    a->store.emit_assistant_changed(conversation->id);
    turn = std::make_shared<Turn>(Turn{*conversation, text, std::move(reply), stop});
    // Taken before the job starts, so the caller sees the reply as running, however fast the turn
    // ends.
    answer = conversation_json(*conversation);
  }
  // Started after the lock is released: if no worker can be had, the turn
  // still ends here, and its end takes the lock itself.
  bool started = false;
  try {
    // The job holds both shared pointers, which keeps the state and the turn alive after this
    // function has returned.
    started = a->submit && a->submit([a, turn] { run_assistant_task(*a, *turn); });
  } catch (...) {
    started = false;
  }
  // The caller still gets the answer with the running reply; the failure is saved in the reply and
  // announced by the change event.
  if (!started) end_turn(*a, *turn, fail(std::string(kTaskNotStarted)));
  return answer;
}

// Asks the service to cancel by request ID. Success is a null answer; the turn itself ends through
// its own flag.
Answer request_helmsman_cancel(const Assistant& a, const std::string& token, const std::string& request_id) {
  http::Request request = service_request(a.env.hosts.helmsman_base + std::string(services::kCancelPath),
                                          json{{"request_id", request_id}}, a.env.limits.cancel, token);
  // Only the exit cuts this request short, besides its own time limit.
  request.cancel = &a.exiting;
  const ServiceOutcome outcome = call_service(std::move(request));
  if (auto refused = describe_service_error(outcome); !refused) return fail(refused.error());
  return ordered_json(nullptr);
}

// Works in two halves: under the lock it sets the flag and marks the reply, then without the lock
// it asks the service to cancel. The turn needs the lock for its saves and its end, so the network
// wait must stay outside it.
Answer stop(const std::shared_ptr<Assistant>& a, const std::string& conversation_id) {
  Conversation conversation;
  {
    StoreLock held = a->store.lock();
    auto read = a->store.read_conversation(held, conversation_id);
    if (!read) return fail(std::move(read.error()));
    conversation = std::move(*read);
    if (!a->store.owner_is_connected(conversation)) return fail(kAccountMismatch);
    // No flag means no turn is registered for this conversation, so a late or repeated stop
    // succeeds without doing anything.
    StopFlag flag = a->store.running_turns().flag(conversation.id);
    if (!flag) return ordered_json(nullptr);
    // Set before the write, so the turn is told to stop even if the mark cannot be saved.
    flag->store(true);
    // Only an answer still under way is marked: one the turn has finished
    // keeps its final status.
    if (!conversation.messages.empty()) {
      Message& last = conversation.messages.back();
      if (last.status == kStatusRunning || last.status == kStatusStopping) {
        last.status = std::string(kStatusStopping);
        last.progress = std::string(kStopRequested);
        if (auto written = a->store.write_conversation(held, conversation); !written) return fail(written.error());
        a->store.emit_assistant_changed(conversation.id);
      }
    }
  }
  // The user's own provider gets no cancel request; there the flag is all that ends the turn.
  if (conversation.route != kRouteHelmsman) return ordered_json(nullptr);
  if (conversation.messages.empty()) return fail(kNoActiveRequest);
  auto account = a->store.load_helmsman_account();
  if (!account) return fail(std::move(account.error()));
  if (!*account) return fail(kConnectToCancel);
  // The send puts the reply last, so the last message carries the request ID of the turn being
  // stopped.
  return request_helmsman_cancel(*a, (*account)->token, conversation.messages.back().request_id);
}

// Signs in and keeps the account in the vault. Nothing is stored until the answer has given both a
// usable token and a user ID, so a failed sign-in leaves the earlier account in place.
Answer login(Assistant& a, const std::string& email, const std::string& password) {
  // An early refusal that saves the request; the check that counts is the one under the lock
  // further down.
  if (a.store.running_turns().any()) return fail(kWaitBeforeAccounts);
  http::Request request = service_request(a.env.hosts.helmsman_base + std::string(services::kLoginPath),
                                          json{{"email", email}, {"password", password}}, a.env.limits.login);
  request.cancel = &a.exiting;
  const ServiceOutcome outcome = call_service(std::move(request));
  if (auto refused = describe_service_error(outcome); !refused) return fail(refused.error());
  auto answer = read_service_json(outcome);
  if (!answer) return fail(std::move(answer.error()));
  // The object test comes first because an answer may be valid JSON of another kind, such as a
  // list.
  const json* token = answer->is_object() && answer->contains("token") ? &(*answer)["token"] : nullptr;
  if (!token || !token->is_string()) return fail(kNoSession);
  // A reference into the parsed answer, which must live until the account is built. The set of
  // forbidden characters below is given with its length of 3, since its last one is a NUL that
  // would otherwise end the text.
  const std::string& token_text = token->get_ref<const std::string&>();
  // A token that would break the Authorization header is no session either.
  if (token_text.empty() || token_text.size() > kMaxTokenBytes ||
      token_text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail(kNoSession);
  // A token was found, so the answer is known to be an object here.
  const json* user = answer->contains("user") ? &(*answer)["user"] : nullptr;
  const json* user_id = user && user->is_object() && user->contains("user_id") ? &(*user)["user_id"] : nullptr;
  if (!user_id || !user_id->is_string()) return fail(kNoIdentity);
  const json* stored_email = user->contains("email") ? &(*user)["email"] : nullptr;

  StoreLock held = a.store.lock();
  // Checked again because a send may have started while the request was out. The lock is then kept
  // until the account is written, so no turn can begin under the old account meanwhile.
  if (a.store.running_turns().any()) return fail(kWaitBeforeAccounts);
  // The address from the service is preferred; the typed one stands in when it is missing or not a
  // string.
  Account account{token_text, user_id->get<std::string>(),
                  stored_email && stored_email->is_string() ? stored_email->get<std::string>() : email};
  auto encoded = encode_compact(record::to_json(account));
  if (!encoded) return fail(kCouldNotSaveAccount);
  if (auto written = write_vault_secret(a.store.vault(), kAccountEntry, *encoded); !written)
    return fail(written.error());
  return ordered_json(nullptr);
}

// Creates an empty conversation bound to the route's present owner. That owner is what later sends
// and stops are checked against.
Answer create(Assistant& a, const std::string& route, const std::optional<std::string>& workspace_id) {
  auto owner = a.store.route_owner(route);
  if (!owner) return fail(std::move(owner.error()));
  std::string workspace_name;
  if (workspace_id) {
    std::optional<workspace::WorkspaceDefinition> found;
    // Without a workspace store no project can be found, so any given ID is refused; leaving the
    // ID out is fine.
    if (a.workspaces) found = workspace::find_workspace(*a.workspaces, *workspace_id);
    if (!found) return fail(kProjectNotFound);
    // Copied into the conversation, so a later renaming of the project does not change it.
    workspace_name = found->name;
  }
  // Held from the count to the write, so two creations cannot both take the last place.
  StoreLock held = a.store.lock();
  auto folder = a.store.conversation_dir(held);
  if (!folder) return fail(std::move(folder.error()));
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return fail(kStorageUnavailable);
  std::size_t entries = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    ++entries;
    if (ec) break;
  }
  // Everything in the folder counts, readable or not: at 99 entries one more conversation is
  // allowed, at 100 none.
  if (entries >= kMaxFolderEntries) return fail(kConversationLimit);
  Conversation c{random_uuid_hyphenated(), "New conversation", route, workspace_id, workspace_name, {},
                 a.store.unix_millis_now(), std::move(*owner)};
  if (auto written = a.store.write_conversation(held, c); !written) return fail(written.error());
  return conversation_json(c);
}

// Reports the connection without giving out the token or the API key. An absent account gives a
// null email and is no error, but a failed vault read is.
Answer status(Assistant& a) {
  auto account = a.store.load_helmsman_account();
  if (!account) return fail(std::move(account.error()));
  auto byok = text_model::get_byok_status(a.store.vault());
  if (!byok) return fail(std::move(byok.error()));
  json out{{"helmsmanConnected", account->has_value()},
           {"email", *account ? json((*account)->email) : json(nullptr)},
           {"byokConfigured", byok->has_api_key && !byok->base_url.empty() && !byok->model.empty()},
           {"byokModel", byok->model}};
  return ordered_json(out);
}

// Opens an accepted result link in the one result window. An existing window is navigated before
// it is shown and focused, so it does not come forward with the previous result.
Answer open_asset(const Assistant& a, platform::Shell& shell, const std::string& url) {
  auto address = resolve_asset_url(a.env.hosts, url);
  if (!address) return fail(kAssetNotSupported);
  if (shell.has_window(kAssetWindow)) {
    if (!parse_url(*address)) return fail("Invalid URL");
    if (!shell.navigate(kAssetWindow, *address)) return fail("Could not open asset");
    if (!shell.show(kAssetWindow)) return fail("Could not show asset");
    if (!shell.focus(kAssetWindow)) return fail("Could not focus asset");
    return ordered_json(nullptr);
  }
  platform::WindowConfig window{.label = kAssetWindow,
                                .url = *address,
                                .title = "Assistant result",
                                .width = 1100,
                                .height = 800,
                                .focus = false,
                                .program_page = false,
                                .download_unsupported = true};
  if (!shell.create_window(window)) return fail("Could not open result");
  return ordered_json(nullptr);
}

}  // namespace

// Reduces each conversation to its latest reply. A failed listing gives an empty list with an
// error text, so callers can always read the conversations member.
json assistant_history(Assistant& a) {
  std::vector<std::string> unreadable;
  auto list = a.store.list_conversations(&unreadable);
  if (!list) return json{{"conversations", json::array()}, {"error", kHistoryUnreadable}};
  json entries = json::array();
  for (const Conversation& c : *list) {
    // Points into the list, which outlives the loop. It stays null until a reply exists, and the
    // entry then reads as a draft.
    const Message* last = nullptr;
    for (const Message& m : c.messages)
      if (m.role == kRoleAssistant) last = &m;
    entries.push_back({{"id", c.id},
                       {"title", c.title},
                       {"workspaceId", c.workspace_id ? json(*c.workspace_id) : json(nullptr)},
                       {"updatedAt", c.updated_at},
                       {"status", last ? last->status : std::string("draft")},
                       {"summary", last ? last->progress : std::string("No request sent")},
                       {"route", c.route}});
  }
  // The others are listed; the Assistant view names the files it could not read.
  if (!unreadable.empty()) return json{{"conversations", std::move(entries)}, {"error", kHistoryUnreadable}};
  return json{{"conversations", std::move(entries)}};
}

// Builds the shared state and binds the commands to it. The closures keep the state alive through
// their shared pointer, but refer to the table and host directly, so those two must outlive it.
std::shared_ptr<Assistant> register_assistant(command::Table& t, AssistantSetup setup) {
  command::Host& host = t.host();
  auto data_dir = setup.data_dir ? setup.data_dir : [] { return folders::app_data_dir(); };
  auto a = std::make_shared<Assistant>(StoreEnvironment{
      .vault = &host.vault,
      .emit = [&host](std::string_view event, const json& payload) { host.emit(event, payload); },
      .data_dir = std::move(data_dir),
      .wall_clock = setup.wall_clock});
  a->workspaces = setup.workspaces;
  a->after_final_save = std::move(setup.after_final_save);
  // The environment borrows the store and, below, the exit flag from the same Assistant, so it
  // must not be used after that object is gone.
  a->env.store = &a->store;
  a->env.hosts = std::move(setup.hosts);
  a->env.limits = setup.limits;
  a->env.monotonic = std::move(setup.monotonic);
  a->env.exiting = &a->exiting;
  a->submit = [&t](std::function<void()> job) { return t.submit(std::move(job)); };

  // Each command calls this first, before it reads the store or sends a request.
  auto guarded = [](Context& ctx) { return command::ensure_main_window_caller(ctx.caller); };

  t.async<>("assistant_status", "Connection check failed", {}, [a, guarded](Context& ctx) -> Answer {
    if (auto ok = guarded(ctx); !ok) return fail(ok.error());
    return status(*a);
  });
  t.async<arg::Text, arg::Text>("assistant_login", "Sign-in failed", {"email", "password"},
                                [a, guarded](Context& ctx, std::string email, std::string password) -> Answer {
                                  if (auto ok = guarded(ctx); !ok) return fail(ok.error());
                                  // Byte lengths, checked before anything is sent.
                                  if (email.size() > 320 || password.size() > 4096) return fail(kInvalidSignIn);
                                  return login(*a, email, password);
                                });
  t.sync<>("assistant_disconnect", {}, [a, guarded](Context& ctx) -> Answer {
    if (auto ok = guarded(ctx); !ok) return fail(ok.error());
    // The same lock guards the registering of a turn, so none can start between this check and the
    // clearing of the account.
    StoreLock held = a->store.lock();
    if (a->store.running_turns().any()) return fail(kWaitBeforeDisconnect);
    if (auto cleared = write_vault_secret(a->store.vault(), kAccountEntry, std::nullopt); !cleared)
      return fail(cleared.error());
    return ordered_json(nullptr);
  });
  t.sync<>("assistant_list", {}, [a, guarded](Context& ctx) -> Answer {
    if (auto ok = guarded(ctx); !ok) return fail(ok.error());
    // Conversations that cannot be read are named beside the others, so one bad file does not hide
    // the rest.
    std::vector<std::string> unreadable;
    auto list = a->store.list_conversations(&unreadable);
    if (!list) return fail(std::move(list.error()));
    ordered_json conversations = ordered_json::array();
    for (const auto& c : *list) conversations.push_back(conversation_json(c));
    return ordered_json{{"conversations", std::move(conversations)}, {"unreadable", std::move(unreadable)}};
  });
  t.sync<arg::Text, arg::OptText>("assistant_create", {"route", "workspaceId"},
                                  [a, guarded](Context& ctx, std::string route, std::optional<std::string> ws) -> Answer {
                                    if (auto ok = guarded(ctx); !ok) return fail(ok.error());
                                    return create(*a, route, ws);
                                  });
  t.sync<arg::Text, arg::Text, arg::Text>(
      "assistant_send", {"conversationId", "message", "requestId"},
      [a, guarded](Context& ctx, std::string id, std::string message, std::string request_id) -> Answer {
        if (auto ok = guarded(ctx); !ok) return fail(ok.error());
        return send(a, id, message, request_id);
      });
  t.async<arg::Text>("assistant_stop", "Cancellation request failed", {"conversationId"},
                     [a, guarded](Context& ctx, std::string id) -> Answer {
                       if (auto ok = guarded(ctx); !ok) return fail(ok.error());
                       return stop(a, id);
                     });
  t.sync<arg::Text>("assistant_open_asset", {"url"}, [a, guarded](Context& ctx, std::string url) -> Answer {
    if (auto ok = guarded(ctx); !ok) return fail(ok.error());
    return open_asset(*a, ctx.host.shell, url);
  });
  // The exit does not wait for a running stream: every request is cancelled
  // and a turn cut off so writes nothing more.
  t.at_exit([a] { a->exiting = true; });
  return a;
}

}  // namespace buildloft::assistant
