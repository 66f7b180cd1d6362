/*
 * Checks one recorded output of a job and makes it available to the pages, optionally launching a
 * desktop program for it or its folder. The receipt supplies the path, but the path is trusted no
 * further than the job's own media folder, and the type comes from the file's first bytes, not its
 * extension. Checks run from the caller's window through receipt, path and content to size; the
 * permission to load the file is granted after all of them, and a program is launched last. The
 * command handler translates its two optional flags into one choice and the result into JSON.
 */
#include "media_byok/preview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "command/table.hpp"
#include "core/ascii.hpp"
#include "core/stored_file.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/records.hpp"
#include "media_byok/storage.hpp"

namespace buildloft::media_byok {

namespace {

using command::Answer, command::Context;
namespace arg = command::arg;

// More than the 13 bytes that sniff_media_extension needs at most.
constexpr std::size_t kHeaderBytes = 32;

// Expects an extension from sniff_media_extension, so what remains for the last line is wav, mp3,
// flac or ogg.
std::string kind_of(std::string_view extension) {
  if (extension == "png" || extension == "jpg" || extension == "webp") return "image";
  if (extension == "mp4") return "video";
  return "audio";
}

// Up to `limit` bytes from the start: reads until that many or the end.
Result<std::string> read_head(int fd, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked for, or be interrupted by a signal before it has any,
  // so one call is not enough. A file of 10 bytes yields a text of 10 bytes, not one padded with
  // zeros.
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kCannotReadHeader));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

ordered_json media_output_json(const MediaOutput& output) {
  // ordered_json keeps the order of insertion, so these assignments must stay in ascending key
  // order.
  ordered_json out = ordered_json::object();
  out["bytes"] = output.bytes;
  out["kind"] = output.kind;
  out["path"] = output.path;
  out["publishable"] = output.publishable;
  return out;
}

Result<MediaOutput> media_output(MediaState& state, platform::Shell& shell, std::string_view label,
                                 std::string_view id, std::uint64_t index, OpenWith open) {
  if (label != "main") return fail(std::string(kReviewInBuildloft));
  auto settings = media_settings_dir(state.config_dir());
  if (!settings) return fail(std::move(settings.error()));
  auto job = load_media_job(*settings, id);
  if (!job) return fail(std::move(job.error()));
  // The index comes from the page. With two files recorded, 0 and 1 are valid; an empty list
  // refuses every index.
  if (index >= job->files.size()) return fail(std::string(kOutputNotRecorded));

  // Everything below works on the resolved path: an entry edited to point
  // elsewhere, or reaching elsewhere through a link, is refused here.
  auto file = real_path(job->files[static_cast<std::size_t>(index)]);
  if (!file) return fail(std::string(kOutputUnavailable));
  auto workspace = resolve_workspace_folder(job->workspace);
  if (!workspace) return fail(std::move(workspace.error()));
  // Built from the resolved workspace and the job's id, so another job's output in the same
  // workspace counts as outside.
  const fs::path folder = *workspace / ".quorlenix" / "media-output" / std::string(id);
  // Filled twice: by lstat for the file type behind the name, then by fstat for the size of the
  // opened file.
  struct stat st {};
  // Only regular files: a folder, FIFO or device is refused like a file elsewhere.
  if (!path_within(*file, folder) || *file == folder || ::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(kOutputOutside));

  // The name could have been replaced since the check above, so a link in last place is refused at
  // opening as well.
  auto opened = open_stored_file(*file, LastLink::Refuse);
  if (!opened) return fail(std::string(kCannotOpenOutput));
  auto head = read_head(opened->fd.get(), kHeaderBytes);
  if (!head) return fail(std::move(head.error()));
  auto extension = sniff_media_extension(*head);
  if (!extension) return fail(std::move(extension.error()));
  // The size of what was opened, not of whatever the name shows now.
  if (::fstat(opened->fd.get(), &st) != 0) return fail(std::string(kCannotInspectOutput));
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly 256 MiB passes. The limit equals kMaxOutputBytes, so whatever fetch_output
  // may save is small enough to preview.
  if (bytes > kPreviewLimit) return fail(std::string(kPreviewTooLarge));

  const std::string path = path_text(*file);
  // Needed even when nothing is to be opened, because the page itself loads the file. If a launch
  // below fails, the permission stays in force.
  if (!shell.allow_asset(file->native())) return fail(std::string(kOutputUnavailable));
  if (open == OpenWith::file)
    if (auto launched = shell.open_path(file->native()); !launched) {
      if (launched.error() != platform::kNoDefaultApplication) return fail(std::move(launched.error()));
      // A missing default application gets advice instead of the platform's bare error; for a PNG
      // the text says "opens PNG files".
      return fail(fmt::format("No application on this computer opens {} files. Install one that does, or open the "
                              "containing folder and choose one there.",
                              ascii_upper(*extension)));
    }
  if (open == OpenWith::folder)
    if (auto launched = shell.open_path(folder.native()); !launched) {
      if (launched.error() != platform::kNoDefaultApplication) return fail(std::move(launched.error()));
      return fail(fmt::format("No application on this computer opens folders. The file is at {}", path));
    }
  // Narrower than what can be previewed: a 60 MiB mp4 exceeds the 50 MiB limit and a webp has the
  // wrong type, so both are shown but reported as not publishable.
  const bool publishable_type = *extension == "png" || *extension == "jpg" || *extension == "mp4";
  return MediaOutput{path, kind_of(*extension), bytes, publishable_type && bytes <= kPublishableLimit};
}

void register_media_preview(command::Table& t, std::shared_ptr<MediaState> state) {
  t.sync<arg::Text, arg::Whole, arg::OptBool, arg::OptBool>(
      "media_output", {"id", "index", "open", "folder"},
      [state](Context& ctx, std::string id, std::uint64_t index, std::optional<bool> open,
              std::optional<bool> folder) -> Answer {
        // "folder" has an effect only together with "open": open and folder select the folder,
        // open alone the file, and folder alone nothing.
        const OpenWith what = !open.value_or(false) ? OpenWith::nothing
                              : folder.value_or(false) ? OpenWith::folder
                                                       : OpenWith::file;
        auto output = media_output(*state, ctx.host.shell, ctx.caller.label, id, index, what);
        if (!output) return fail(std::move(output.error()));
        return media_output_json(*output);
      });
}

}  // namespace buildloft::media_byok
