/*
 * Builds, sends and interprets the assistant's JSON requests. call_service gathers status,
 * headers, body and failure in one ServiceOutcome. Callers pass it to describe_service_error first
 * and then to read_service_json, which looks at neither the status nor whether an answer came.
 */
#include "assistant/service.hpp"

#include <fmt/format.h>

namespace buildloft::assistant {

// Borrows the lookup of http::Response through a temporary copy, so names match by the same rule
// as there.
std::optional<std::string> ServiceOutcome::header(std::string_view name) const {
  http::Response r;
  r.headers = headers;
  return r.header(name);
}

http::Request service_request(std::string url, const json& body, std::chrono::milliseconds timeout,
                              std::optional<std::string_view> bearer) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  if (bearer) r.headers.push_back({"Authorization", "Bearer " + std::string(*bearer)});
  // Invalid UTF-8 is replaced by U+FFFD here, where strict handling would throw.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  r.timeout = timeout;
  return r;
}

ServiceOutcome call_service(http::Request request) {
  ServiceOutcome out;
  const std::string url = request.url;
  request.read_error_body = false;
  request.error_status_fails = false;
  request.redirects.reset();
  // One byte over the cap tells a body of exactly 4,194,304 bytes, which is accepted, from a
  // longer one.
  request.body_cap = kServiceBodyCap + 1;
  // Recording the head as it arrives keeps `answered` true when the body fails later; that
  // separates body_failed from no answer.
  request.on_head = [&out](int status, const std::vector<http::Header>& headers) {
    out.answered = true;
    out.status = status;
    out.headers = headers;
    return true;
  };
  request.on_body = [&out](std::string_view piece) {
    // With 4,194,300 bytes held and a piece of 10, 5 bytes are taken and reading stops. The body
    // is within the cap on entry, so the subtraction cannot wrap.
    if (out.body.size() + piece.size() > kServiceBodyCap) {
      out.body.append(piece.substr(0, kServiceBodyCap + 1 - out.body.size()));
      out.body_too_large = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  auto fetched = http::fetch(request);
  if (fetched) {
    out.answered = true;
    out.status = fetched->status;
    out.headers = fetched->headers;
    return out;
  }
  out.error = fetched.error();
  http::log_failure(*out.error, url);
  if (out.error->kind == http::ErrorKind::too_large) out.body_too_large = true;
  // Comes after the size test, so an oversized body is not also reported as a failed read.
  if (out.answered && !out.body_too_large) out.body_failed = true;
  return out;
}

Status describe_service_error(const ServiceOutcome& outcome) {
  // `unreached` picks the text that invites a retry; otherwise the request may have taken effect,
  // and the text says to check first.
  if (!outcome.answered) return fail(outcome.error && outcome.error->unreached ? kUnreachable : kNoAnswer);
  const int s = outcome.status;
  if (s < 400) return {};
  if (s == 401) return fail(kUnauthorized);
  if (s == 402 || s == 403) return fail(kNeedsAccess);
  if (s == 429) return fail(kBusy);
  return fail(fmt::format("The service could not finish this request (HTTP {}). Check its status before trying again.", s));
}

Result<json> read_service_json(const ServiceOutcome& outcome) {
  // Tested before parsing, so a body cut short is not called invalid JSON.
  if (outcome.body_failed) return fail(kCouldNotReadResponse);
  if (outcome.body_too_large || outcome.body.size() > kServiceBodyCap) return fail(kResponseTooLarge);
  auto value = parse_json(outcome.body);
  if (!value) return fail(kInvalidResponse);
  return std::move(*value);
}

}  // namespace buildloft::assistant
