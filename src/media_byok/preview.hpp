#pragma once
// The preview of one saved output: media_output checks the file a receipt
// names, allows exactly that file for the pages' local-file protocol and, on
// request, opens it (or the folder that holds it) with the desktop's default
// program.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "media_byok/state.hpp"
#include "platform/shell.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::media_byok {

inline constexpr std::string_view kReviewInBuildloft = "Review outputs in Buildloft.";
inline constexpr std::string_view kOutputNotRecorded = "This output is not recorded in the job receipt";
inline constexpr std::string_view kOutputUnavailable = "The saved output is no longer available";
inline constexpr std::string_view kOutputOutside = "Output is outside the job's media directory";
inline constexpr std::string_view kCannotOpenOutput = "Cannot open the saved output";
inline constexpr std::string_view kCannotReadHeader = "Cannot read output header";
inline constexpr std::string_view kCannotInspectOutput = "Cannot inspect the output";
inline constexpr std::string_view kPreviewTooLarge = "Output exceeds the preview size limit";

inline constexpr std::uint64_t kPreviewLimit = 268'435'456;
inline constexpr std::uint64_t kPublishableLimit = 52'428'800;

struct MediaOutput {
  std::string path;  // canonical
  std::string kind;  // "image", "video" or "audio"
  std::uint64_t bytes = 0;
  bool publishable = false;
};

// Members in ascending key order: bytes, kind, path, publishable.
ordered_json media_output_json(const MediaOutput& output);

// What media_output opens besides checking the file.
enum class OpenWith { nothing, file, folder };

// The command's steps for the calling window `label`.
Result<MediaOutput> media_output(MediaState& state, platform::Shell& shell, std::string_view label,
                                 std::string_view id, std::uint64_t index, OpenWith open);

// media_output (synchronous, on the command lane).
void register_media_preview(command::Table& t, std::shared_ptr<MediaState> state);

}  // namespace buildloft::media_byok
