#pragma once
// The narrow proxy to the paired Helmsman device API: one address prefix, GET
// or POST, the pairing token as the only credential, a cap on the answer.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "native_social/state.hpp"

namespace buildloft::native_social {

inline constexpr std::size_t kMaxDevicePathBytes = 220;
inline constexpr std::size_t kMaxClaimBytes = 256;
inline constexpr std::size_t kMaxDeviceAnswerBytes = 52'428'800;

struct DeviceProxyLimits {
  std::chrono::milliseconds overall = std::chrono::seconds(125);
  std::chrono::milliseconds connect = std::chrono::seconds(30);
};

// The `http` action: a DeviceResponse {body (Base64), contentType, status}.
Result<json> device_request(NativeSocialState& state, SecretVault& vault, const json& data,
                            const DeviceProxyLimits& limits = {});

}  // namespace buildloft::native_social
