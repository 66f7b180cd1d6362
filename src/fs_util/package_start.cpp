/*
 * Reads a folder's package.json and picks the npm command that starts the project. Text that is
 * present but does not parse is an error, while an unreadable file or one without a known script
 * gives an empty result.
 */
#include "fs_util/package_start.hpp"

#include "core/json.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"

namespace buildloft::fs_util {

namespace {

// The whole regular file as UTF-8 text, or none for anything else.
std::optional<std::string> read_text_file(const std::string& path) {
  auto text = read_stored_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string parser_text(const std::string& what) {
  // Drops the library's "[json.exception.parse_error.101] " tag.
  if (what.starts_with("[json.exception.")) {
    // The tag ends at the first "] "; a message without that ending is returned whole.
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

Result<std::optional<std::string>> package_start_command(std::string_view root_path) {
  const std::string root(trim_white_space(root_path));
  // An empty root reads package.json in the current directory.
  const std::string file = root.empty()         ? "package.json"
                           : root.back() == '/' ? root + "package.json"
                                                : root + "/package.json";
  const auto text = read_text_file(file);
  if (!text) return std::optional<std::string>{};
  // The parser would skip a byte-order mark; JSON text may not begin with one.
  if (text->starts_with("\xEF\xBB\xBF"))
    return fail("Invalid package.json: expected value at line 1, column 1 (a byte-order mark is not JSON)");
  auto parsed = parse_json(*text);
  if (!parsed) return fail("Invalid package.json: " + parser_text(parsed.error()));
  const json doc = std::move(*parsed);
  if (!doc.is_object()) return std::optional<std::string>{};
  const auto scripts = doc.find("scripts");
  if (scripts == doc.end() || !scripts->is_object()) return std::optional<std::string>{};
  // The order here is the preference, not the order in the file: with both "start" and "dev"
  // present the answer is "npm run dev". Only the key's presence counts; its value is not looked
  // at.
  for (const char* name : {"dev", "start", "serve", "preview"}) {
    if (!scripts->contains(name)) continue;
    if (std::string_view(name) == "start") return std::optional<std::string>("npm start");
    return std::optional<std::string>(std::string("npm run ") + name);
  }
  return std::optional<std::string>{};
}

}  // namespace buildloft::fs_util
