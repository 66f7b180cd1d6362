#pragma once
// The Helmsman turn: the message sent to the chat stream, the answer read
// as a stream of events (or one JSON object) and applied to the assistant
// message, progress saved at most once per save interval and at the end.
#include <atomic>
#include <string_view>

#include "assistant/turn.hpp"
#include "core/json.hpp"

namespace buildloft::assistant {

inline constexpr std::uint64_t kStreamCap = 4'194'304;
inline constexpr std::size_t kAssistantContentMaxBytes = 200'000;

inline constexpr const char* kReconnectConversationAccount = "Reconnect this conversation's Helmsman account.";
inline constexpr const char* kNotConfirmed = "Helmsman did not confirm a result.";
inline constexpr const char* kStreamEndedUnexpectedly = "Response stream ended unexpectedly";
inline constexpr const char* kNoReceipt =
    "The stream ended without a completion receipt. Check Helmsman before sending again.";
inline constexpr const char* kHelmsmanError =
    "Helmsman could not complete this request. Review the conversation in Helmsman before trying again.";
inline constexpr const char* kHelmsmanTooLong = "Response length limit reached; inspect the result in Helmsman.";
inline constexpr const char* kWorking = "Working\u2026";
inline constexpr const char* kResponseReceived =
    "Response received. Review any assets and execution receipts before continuing.";

// Applies one event; true when it was final.
Result<bool> apply_helmsman_event(Message& message, const json& event, const AssetHosts& hosts);

// The runner: changes `message` in place; success when it reached a final
// event or stopped early because `stop` was raised.
Status run_helmsman_turn(const TurnEnvironment& env, const Conversation& snapshot, std::string_view text,
                         Message& message, const std::atomic<bool>& stop);

}  // namespace buildloft::assistant
