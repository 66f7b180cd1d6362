#pragma once
// Host names of the media providers and of the storage hosts their outputs
// come from, for HTTPS fakes that stand in for them under their real names.
namespace buildloft::testing {

inline constexpr const char* kFalHost = "queue.fal.run";
inline constexpr const char* kReplicateHost = "api.replicate.com";
inline constexpr const char* kOpenRouterHost = "openrouter.ai";
// Where providers keep finished outputs.
inline constexpr const char* kFalStorageHost = "v3.fal.media";
inline constexpr const char* kReplicateStorageHost = "replicate.delivery";
inline constexpr const char* kOpenRouterStorageHost = "storage.openrouter.ai";

}  // namespace buildloft::testing
