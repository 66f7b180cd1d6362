/*
 * Runs one turn against Helmsman and fills in the reply. The request's callbacks sort the response
 * by its content type: an event stream goes line by line through the reader, anything else is
 * collected as a single JSON value. Both paths use the same event function to change the message,
 * and both need a final event to succeed. The stream saves the reply as it grows; the single value
 * is left for the caller to save.
 */
#include "assistant/helmsman.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "assistant/service.hpp"
#include "assistant/services.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace buildloft::assistant {

namespace {

// Room past a reader's own cap for the piece of the body that crosses it.
constexpr std::uint64_t kReaderSlack = 1'048'576;

// Null for a missing member and for one of another type alike; the pointer is into the event and
// lasts as long as it does.
const std::string* text_member(const json& event, std::string_view key) {
  const json* v = json_member(event, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
// Keeps a missing flag apart from a false one, so a comparison with false matches only a flag that
// was really sent.
std::optional<bool> bool_member(const json& event, std::string_view key) {
  const json* v = json_member(event, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Tells whether a final event reports a failure, although it may carry text too.
bool has_trouble(const json& event) {
  for (const char* key : {"access_denied", "usage_limit_reached", "service_unavailable"})
    if (bool_member(event, key) == true) return true;
  // An error of null or false means none; any other value counts, even an empty string.
  if (const json* e = json_member(event, "error"); e && !e->is_null() && !(e->is_boolean() && !e->get<bool>()))
    return true;
  for (const char* key : {"image_generated", "video_generated", "music_generated"})
    if (bool_member(event, key) == false) return true;
  if (const std::string* t = text_member(event, "task_type"); t && (t->ends_with("_unavailable") || t->ends_with("_quality_unmet")))
    return true;
  return false;
}

}  // namespace

// Applies one event to the message and returns true when it was the final one, false when more
// must follow. Events of an unknown type without a response change nothing.
Result<bool> apply_helmsman_event(Message& message, const json& event, const AssetHosts& hosts) {
  const std::string* type_text = text_member(event, "type");
  const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
  if (type == "status") {
    const std::string* content = text_member(event, "content");
    message.progress = first_characters(content ? std::string_view(*content) : kWorking, kProgressMaxChars);
  }
  if (type == "error") return fail(kHelmsmanError);
  if (type == "token") {
    if (const std::string* content = text_member(event, "content")) message.content += *content;
  }
  const bool final = type == "done" || json_member(event, "response") != nullptr;
  if (final) {
    // The full text replaces the collected tokens: after "Hel" and "lo", a full response of
    // "Hello" leaves "Hello", not "HelloHello". With neither member the tokens stand.
    if (const std::string* full = text_member(event, "full_response"))
      message.content = *full;
    else if (const std::string* response = text_member(event, "response"))
      message.content = *response;
    for (auto [key, kind] : {std::pair{"image_url", "image"}, std::pair{"video_url", "video"},
                             std::pair{"audio_url", "audio"}, std::pair{"download_url", "document"}}) {
      const std::string* link = text_member(event, key);
      if (!link) continue;
      // A refused link is dropped and the answer is kept.
      if (auto accepted = resolve_asset_url(hosts, *link)) message.assets.push_back({kind, std::move(*accepted)});
    }
    // Trouble outranks cancellation when an event reports both.
    if (has_trouble(event))
      message.status = std::string(kStatusNeedsAttention);
    else if (bool_member(event, "cancelled") == true)
      message.status = std::string(kStatusStopped);
    else
      message.status = std::string(kStatusComplete);
    message.progress = std::string(kResponseReceived);
  }
  if (message.content.size() > kAssistantContentMaxBytes) return fail(kHelmsmanTooLong);
  return final;
}

namespace {

// The stream's reader: lines split on LF, checked as UTF-8 one by one, the
// body capped, the stop flag read after each line, saves throttled.
class StreamReader {
 public:
  StreamReader(const TurnEnvironment& env, const Conversation& snapshot, Message& message,
               const std::atomic<bool>& stop)
      : env_(env), snapshot_(snapshot), message_(message), stop_(stop), last_save_(env.monotonic()) {}

  // The body's next piece; false ends the transfer.
  bool feed(std::string_view piece) {
    // Once an outcome is set, later pieces are ignored.
    if (outcome_) return false;
    // Cannot wrap round, as no more than the room left is ever added to the count.
    const std::uint64_t room = kStreamCap - consumed_;
    const bool capped = piece.size() >= room;
    if (capped) piece = piece.substr(0, static_cast<std::size_t>(room));
    consumed_ += piece.size();
    // The kept rest holds no LF, so the search starts at the new bytes while the line starts at 0.
    // With "data: {" kept and "}\n" arriving, it searches from 7 and yields all 9 bytes.
    std::size_t start = buffer_.size();
    buffer_.append(piece);
    std::size_t from = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = from = nl + 1) {
      if (!line(std::string_view(buffer_).substr(from, nl + 1 - from))) return false;
    }
    // Drops the finished lines in one go and keeps the unfinished one.
    buffer_.erase(0, from);
    if (capped) {
      // The cap ends the body: a piece cut inside a line is the last line.
      finish();
      return false;
    }
    return true;
  }

  // The body ended on its own.
  void finish() {
    if (outcome_) return;
    // A last line without an LF still counts, as it may hold the final event.
    if (!buffer_.empty()) {
      std::string last = std::move(buffer_);
      buffer_.clear();
      if (!line(last)) return;
    }
    end_of_body();
  }

  // Reading failed before an outcome was reached.
  void failed() {
    if (!outcome_) outcome_ = fail(kStreamEndedUnexpectedly);
  }

  const std::optional<Status>& outcome() const { return outcome_; }

 private:
  // Reached only without a final event, which is a failure unless a stop was asked for.
  void end_of_body() {
    if (stop_.load())
      outcome_ = Status{};
    else
      outcome_ = fail(kNoReceipt);
  }

  // Handles one line. It returns false exactly when it has set an outcome, which feed and finish
  // rely on.
  bool line(std::string_view text) {
    if (!is_valid_utf8(text)) {
      outcome_ = fail(kStreamEndedUnexpectedly);
      return false;
    }
    if (stop_.load()) {
      outcome_ = Status{};
      return false;
    }
    // Blank lines, other fields and data that is not JSON are passed over without ending the
    // stream.
    if (!text.starts_with("data:")) return true;
    const std::string_view rest = trim_white_space(text.substr(5));
    auto event = parse_json(rest);
    if (!event) return true;
    auto applied = apply_helmsman_event(message_, *event, env_.hosts);
    if (!applied) {
      outcome_ = fail(std::move(applied.error()));
      return false;
    }
    const bool final = *applied;
    const auto now = env_.monotonic();
    // The final event is saved whatever the interval; others only once it has passed since the
    // last save, or since the reader was made.
    if (final || now - last_save_ > env_.limits.save_interval) {
      if (env_.has_exited()) {
        outcome_ = fail(kTurnAbandoned);
        return false;
      }
      if (auto saved = env_.store->save_assistant_message(snapshot_.id, message_); !saved) {
        outcome_ = fail(std::move(saved.error()));
        return false;
      }
      last_save_ = now;
    }
    if (final) {
      outcome_ = Status{};
      return false;
    }
    return true;
  }

  // These refer to the caller's objects, so the reader must not outlive the turn.
  const TurnEnvironment& env_;
  const Conversation& snapshot_;
  Message& message_;
  const std::atomic<bool>& stop_;
  std::chrono::steady_clock::time_point last_save_;
  std::uint64_t consumed_ = 0;
  std::string buffer_;
  std::optional<Status> outcome_;
};

}  // namespace

Status run_helmsman_turn(const TurnEnvironment& env, const Conversation& snapshot, std::string_view text,
                         Message& message, const std::atomic<bool>& stop) {
  auto account = env.store->load_helmsman_account();
  if (!account) return fail(std::move(account.error()));
  // The account must be the conversation's owner, so its text is not sent under another sign-in.
  if (!*account || helmsman_owner(**account) != snapshot.owner) return fail(kReconnectConversationAccount);

  const json body{{"message", text},
                  {"chat_id", snapshot.id},
                  {"request_id", message.request_id},
                  {"mode", "chat"},
                  {"model", "auto"},
                  {"engine_choice", "local"},
                  {"client_context", {{"source", "quorlenix-buildloft"}, {"project_name", snapshot.workspace_name}}}};
  http::Request request = service_request(env.hosts.helmsman_base + std::string(services::kStreamPath), body,
                                          env.limits.stream, (*account)->token);
  request.read_error_body = false;
  // Only the exit cancels the transfer; a stop takes effect when the next line arrives.
  request.cancel = env.exiting;
  // Both readers below stop at their own 4 MiB; the client's cap leaves them
  // room to see the piece that crosses it.
  request.body_cap = std::max(kStreamCap, kServiceBodyCap) + kReaderSlack;

  ServiceOutcome single;
  StreamReader stream(env, snapshot, message, stop);
  bool streaming = false;
  // Kept here as well as after the fetch, because a transfer that fails midway returns no status
  // or headers.
  request.on_head = [&](int status, const std::vector<http::Header>& headers) {
    single.answered = true;
    single.status = status;
    single.headers = headers;
    const auto type = single.header("content-type");
    streaming = type && type->find("text/event-stream") != std::string::npos;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (streaming) return stream.feed(piece);
    if (single.body.size() + piece.size() > kServiceBodyCap) {
      // Keeps one byte past the cap: with 10 bytes of room left, 11 of a longer piece are added.
      single.body.append(piece.substr(0, kServiceBodyCap + 1 - single.body.size()));
      single.body_too_large = true;
      return false;
    }
    single.body.append(piece);
    return true;
  };

  auto fetched = http::fetch(request);
  // Comes before any other result, so a transfer cut off by the exit is not taken for a service
  // failure.
  if (env.has_exited()) return fail(kTurnAbandoned);
  if (fetched) {
    single.answered = true;
    single.status = fetched->status;
    // A transfer the reader ended itself already has an outcome, so only a real break is marked as
    // a failed body.
    single.headers = fetched->headers;
  } else if (single.answered && !single.body_too_large && !stream.outcome()) {
    single.body_failed = true;
  }
  if (auto refused = describe_service_error(single); !refused) return refused;

  // Either call leaves an outcome set, so reading it below is valid; one reached earlier is kept.
  if (streaming) {
    if (fetched) stream.finish();
    else stream.failed();
    return *stream.outcome();
  }
  auto value = read_service_json(single);
  if (!value) return fail(std::move(value.error()));
  auto applied = apply_helmsman_event(message, *value, env.hosts);
  if (!applied) return fail(std::move(applied.error()));
  // A value that is not final, such as a mere status, does not count as an answer.
  if (!*applied) return fail(kNotConfirmed);
  return {};
}

}  // namespace buildloft::assistant
