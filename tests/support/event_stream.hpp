#pragma once
// Server-sent events answered by the HTTPS fakes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/https_fake.hpp"

namespace buildloft::testing {

// The host the assistant's Helmsman calls go to, routed to a fake.
inline constexpr const char* kHelmsmanTestHost = "helmsman.quorlenix.io";

// One event's data line.
inline std::string data(const json& event) { return "data: " + event.dump() + "\n"; }

// A chunked event stream of `pieces`, each held until its gate opens.
inline FakeAnswer stream(std::vector<std::string> pieces, std::vector<std::shared_ptr<Gate>> gates = {},
                         std::string content_type = "text/event-stream; charset=utf-8") {
  FakeAnswer a;
  a.content_type = std::move(content_type);
  a.chunked = true;
  a.chunks = std::move(pieces);
  a.gates = std::move(gates);
  return a;
}

}  // namespace buildloft::testing
