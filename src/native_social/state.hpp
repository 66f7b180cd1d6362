#pragma once
// The social console's live state: made empty at start-up, never saved.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

#include "core/json.hpp"
#include "native_social/poison_lock.hpp"

namespace buildloft::native_social {

struct NativeSocialState {
  // One counter for tab ids and upload ids.
  std::atomic<std::uint64_t> next_id{0};
  // Temporary uploads of this run by id (TemporaryUpload records).
  Guarded<std::map<std::uint64_t, json>> uploads;
  // Serialises every read-modify-write of the device state and the pairing
  // token's read.
  PoisonLock state_lock;
};

// A member read as an unsigned 64-bit whole number: nothing for a missing
// member, a negative number, a fraction or a value of another type.
inline std::optional<std::uint64_t> whole_member(const json& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// `tabId` of an action's data; 0 (which names no tab) when it is no whole number.
inline std::uint64_t tab_id_of(const json& data) { return whole_member(data, "tabId").value_or(0); }

}  // namespace buildloft::native_social
