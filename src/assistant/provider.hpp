#pragma once
// The own-provider turn: one chat-completions request to the user's text
// provider with a fixed system prompt and the recent history.
#include <atomic>
#include <string_view>

#include "assistant/turn.hpp"
#include "core/json.hpp"

namespace buildloft::assistant {

inline constexpr const char* kProviderSystemPrompt =
    "You are the Quorlenix Buildloft Assistant. Help with content plans, captions, media briefs and local project "
    "planning. You have no direct tool access in this BYOK text conversation. Never claim files, media or posts were "
    "created. The user can hand a reviewed brief to Buildloft's media generator or local project agent.";
inline constexpr const char* kNoProviderText = "The provider did not return a text response";
inline constexpr const char* kProviderTooLong = "Provider response exceeded the supported size.";
inline constexpr const char* kProviderReceived = "Text response received from your provider.";
inline constexpr std::size_t kProviderHistory = 24;

// {role, content} of the newest 24 user messages and complete answers, oldest first.
json provider_history(const Conversation& snapshot);

Status run_provider_turn(const TurnEnvironment& env, const Conversation& snapshot, std::string_view text,
                         Message& message, const std::atomic<bool>& stop);

}  // namespace buildloft::assistant
