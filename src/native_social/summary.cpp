// The worker's summary for the close policy and the account views, and the
// worker's recovery at start-up.
#include "command/command.hpp"
#include "native_social/device_state.hpp"
#include "native_social/native_social.hpp"

namespace buildloft::native_social {

namespace {

// History is cut from the front of the array: entries 0 to 49 are kept and a 51st is left out.
constexpr std::size_t kSummaryHistory = 50;

// Lets lookups be chained without checks: a missing key and a value that is no object both give
// null, so `phase` of an absent `activePublication` is null too.
json member_or_null(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

json summarize_binding(const json& binding) {
  return json{{"id", member_or_null(binding, "account_id")},
              {"identity", member_or_null(binding, "identity")},
              {"name", member_or_null(binding, "display_name")},
              {"platform", member_or_null(binding, "platform")}};
}

// Flattens one history entry: `caption` and `platform` come from the nested `payload`, the rest
// from the entry itself. A missing source still leaves its key in place, with null as the value.
json summarize_publication(const json& entry) {
  const json payload = member_or_null(entry, "payload");
  return json{{"caption", member_or_null(payload, "caption")}, {"id", member_or_null(entry, "id")},
              {"message", member_or_null(entry, "result")},    {"platform", member_or_null(payload, "platform")},
              {"status", member_or_null(entry, "status")},     {"url", member_or_null(entry, "post_url")}};
}

}  // namespace

// Gives the same eight keys whatever the state holds: a state that is no object yields empty
// lists, false for `paired` and `enabled`, and null for `active` and `worker`.
json summarize_social_state(const json& state, bool running, bool supported) {
  const json none;
  const json& s = state.is_object() ? state : none;
  json accounts = json::array(), history = json::array();
  bool paired = false, enabled = false;
  json active = nullptr, worker = nullptr;
  if (s.is_object()) {
    if (auto b = s.find("bindings"); b != s.end() && b->is_object())
      for (const auto& [key, binding] : b->items()) accounts.push_back(summarize_binding(binding));
    if (auto h = s.find("publicationHistory"); h != s.end() && h->is_array())
      for (std::size_t i = 0; i < h->size() && i < kSummaryHistory; ++i) history.push_back(summarize_publication((*h)[i]));
    // Any value but null counts as paired, while `enabled` needs a real boolean.
    if (auto p = s.find("pairing"); p != s.end()) paired = !p->is_null();
    if (auto e = s.find("scheduleEnabled"); e != s.end() && e->is_boolean()) enabled = e->get<bool>();
    active = member_or_null(member_or_null(s, "activePublication"), "phase");
    worker = member_or_null(s, "workerStatus");
  }
  return json{{"accounts", std::move(accounts)}, {"active", std::move(active)}, {"enabled", enabled},
              {"history", std::move(history)},   {"paired", paired},          {"running", running},
              {"supported", supported},          {"worker", std::move(worker)}};
}

// `running` tells whether the console window exists now; it does not come from the state that was
// read.
Result<json> social_worker_summary(NativeSocial& social) {
  auto state = read_social_state();
  if (!state) return fail(state.error());
  return summarize_social_state(*state, social.host.shell.has_window(kConsoleLabel), social.supported());
}

Status recover_social_worker(NativeSocial& social) {
  auto state = read_social_state();
  if (!state) return fail(state.error());
  if (!state->is_object()) return {};
  auto enabled = state->find("scheduleEnabled");
  auto active = state->find("activePublication");
  // Either sign is enough: a publication still recorded as active reopens the console even when
  // the schedule is off.
  const bool resume = (enabled != state->end() && enabled->is_boolean() && enabled->get<bool>()) || (active != state->end() && !active->is_null());
  if (!resume) return {};
  return ensure_social_console(social.host.shell, false);
}

}  // namespace buildloft::native_social
