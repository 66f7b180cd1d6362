#pragma once
// Temporary uploads: media bytes the console's worker saves so that a
// publication window's file field can be given them. Only files written
// during this run can be selected.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "native_social/state.hpp"

namespace buildloft::native_social {

inline constexpr std::string_view kUploadFolder = "Quorlenix Social/Temporary Uploads/";
inline constexpr std::size_t kMaxUploadPayloadChars = 69'905'074;
inline constexpr std::size_t kMaxUploadBytes = 52'428'800;

// The folder the upload names are joined to: <data>/io.quorlenix.buildloft.
Result<std::filesystem::path> upload_root();

// 8-4-4-4-12 hexadecimal digits of either case.
bool is_upload_id(std::string_view text);

// Strict Base64 (standard alphabet, canonical padding), or the decoder's text.
Result<std::string> decode_base64_strict(std::string_view text);

// The actions: the new upload id; [record] or []; null.
Result<json> download(NativeSocialState& state, const json& data);
Result<json> download_search(NativeSocialState& state, const json& data);
Result<json> download_remove(NativeSocialState& state, const json& data);

// Whether the value names a current upload of this run (under the uploads lock).
Result<bool> is_owned_upload_file(NativeSocialState& state, const json& value);

}  // namespace buildloft::native_social
