#pragma once
// The rules every network request of the assistant follows: one text per
// failed request, error bodies never read, no redirect followed, and JSON
// answers read with a size cap.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace buildloft::assistant {

inline constexpr std::uint64_t kServiceBodyCap = 4'194'304;

inline constexpr const char* kNoAnswer =
    "The connection ended before a result was confirmed. Check existing results before sending again.";
// Nothing reached the service (offline, name not resolved, connection refused).
inline constexpr const char* kUnreachable =
    "The service could not be reached. Check your network connection and try again.";
inline constexpr const char* kUnauthorized =
    "Authentication failed or the session expired. Check this route\u2019s account or provider key.";
inline constexpr const char* kNeedsAccess =
    "This action needs account access, subscription allowance or credits. Review the selected service account.";
inline constexpr const char* kBusy =
    "The service is busy or your usage limit was reached. Review the account before trying again.";
inline constexpr const char* kCouldNotReadResponse = "Could not read the response";
inline constexpr const char* kResponseTooLarge = "The response exceeded the supported size.";
inline constexpr const char* kInvalidResponse = "The service returned an invalid response.";

// What one request came to.
struct ServiceOutcome {
  bool answered = false;  // a status and headers arrived
  int status = 0;
  std::vector<http::Header> headers;
  std::string body;            // at most kServiceBodyCap + 1 bytes of it
  bool body_failed = false;    // the body's reading failed after the head (time limit included)
  bool body_too_large = false;
  std::optional<http::Error> error;

  std::optional<std::string> header(std::string_view name) const;
};

// A JSON POST with an optional bearer credential, its own time limit, no
// redirect followed and error bodies left unread.
http::Request service_request(std::string url, const json& body, std::chrono::milliseconds timeout,
                              std::optional<std::string_view> bearer = std::nullopt);

// Sends it and reads at most kServiceBodyCap + 1 body bytes.
ServiceOutcome call_service(http::Request request);

// Success for a status below 400, else the page's text for the outcome.
Status describe_service_error(const ServiceOutcome& outcome);
Result<json> read_service_json(const ServiceOutcome& outcome);

}  // namespace buildloft::assistant
