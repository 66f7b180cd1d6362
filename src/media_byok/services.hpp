#pragma once
// The hosted providers' public API roots, without a trailing "/". Connections
// to these adapters are always made on them; tests route the host names to
// loopback servers.
namespace buildloft::media_byok::services {

inline constexpr const char* kFalRoot = "https://queue.fal.run";
inline constexpr const char* kReplicateRoot = "https://api.replicate.com/v1";
inline constexpr const char* kOpenRouterRoot = "https://openrouter.ai/api/v1";

// The OpenRouter root's public model lists, read without a key.
inline constexpr const char* kOpenRouterImageModels = "/images/models";
inline constexpr const char* kOpenRouterVideoModels = "/videos/models";

}  // namespace buildloft::media_byok::services
