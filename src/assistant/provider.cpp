/*
 * Asks the user's own text provider for one answer. The stored settings are checked first, then
 * the system prompt and recent history go out through call_service, and the first choice of the
 * reply is copied into the caller's message. The message is marked complete after the last check,
 * so a failed turn leaves its status to the caller.
 */
#include "assistant/provider.hpp"

#include "assistant/helmsman.hpp"
#include "assistant/service.hpp"
#include "core/url.hpp"
#include "text_model/text_model.hpp"

namespace buildloft::assistant {

// Walks from the newest message back so that the cap drops the oldest ones, then reverses: with 30
// qualifying messages, numbers 7 to 30 are sent in order. An answer still running is left out by
// its status. The pointers refer into `snapshot`, so nothing may change it meanwhile.
json provider_history(const Conversation& snapshot) {
  std::vector<const Message*> taken;
  for (auto it = snapshot.messages.rbegin(); it != snapshot.messages.rend() && taken.size() < kProviderHistory; ++it)
    if (it->role == kRoleUser || it->status == kStatusComplete) taken.push_back(&*it);
  json out = json::array();
  for (auto it = taken.rbegin(); it != taken.rend(); ++it)
    out.push_back({{"role", (*it)->role}, {"content", (*it)->content}});
  return out;
}

Status run_provider_turn(const TurnEnvironment& env, const Conversation& snapshot, std::string_view,
                         Message& message, const std::atomic<bool>&) {
  // The text parameter is unnamed because the request is built from `snapshot` alone, which must
  // already hold the user's new message.
  SecretVault& vault = env.store->vault();
  auto status = text_model::get_byok_status(vault);
  if (!status) return fail(std::move(status.error()));
  if (auto parsed = parse_https_base_url(status->base_url); !parsed) return fail(std::move(parsed.error()));
  auto key = text_model::require_text_key(vault);
  if (!key) return fail(std::move(key.error()));

  std::string base = status->base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  json messages = json::array({{{"role", "system"}, {"content", kProviderSystemPrompt}}});
  for (auto& m : provider_history(snapshot)) messages.push_back(std::move(m));
  http::Request request = service_request(base + "/chat/completions",
                                          json{{"model", status->model}, {"messages", std::move(messages)}, {"stream", false}},
                                          env.limits.provider, *key);
  request.cancel = env.exiting;
  const ServiceOutcome outcome = call_service(std::move(request));
  // Tested before the outcome is described, so a request cancelled by the exit is not reported as
  // a connection failure.
  if (env.has_exited()) return fail(kTurnAbandoned);
  if (auto refused = describe_service_error(outcome); !refused) return refused;
  auto answer = read_service_json(outcome);
  if (!answer) return fail(std::move(answer.error()));

  // Each level's type is tested before it is entered, since the reply may be any JSON. `text`
  // points into `answer`, which must outlive it.
  const json* text = nullptr;
  if (answer->is_object()) {
    auto choices = answer->find("choices");
    if (choices != answer->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      auto m = (*choices)[0].find("message");
      if (m != (*choices)[0].end() && m->is_object()) {
        auto c = m->find("content");
        if (c != m->end()) text = &*c;
      }
    }
  }
  if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) return fail(kNoProviderText);
  message.content = text->get<std::string>();
  // The limit counts bytes, not characters.
  if (message.content.size() > kAssistantContentMaxBytes) return fail(kProviderTooLong);
  message.status = std::string(kStatusComplete);
  message.progress = std::string(kProviderReceived);
  return {};
}

}  // namespace buildloft::assistant
