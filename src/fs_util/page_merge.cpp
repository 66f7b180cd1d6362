/*
 * Builds a merged page as one string: the content of the incoming body goes into a marked wrapper,
 * placed before the existing page's last closing body tag, else its last closing html tag, else at
 * the end.
 */
#include "fs_util/page_merge.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace buildloft::fs_util {

namespace {

// The caller guarantees that pos + needle.size() stays within the text; nothing is checked here.
bool ascii_equal_at(std::string_view text, std::size_t pos, std::string_view needle) {
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (ascii_lower(text[pos + i]) != needle[i]) return false;
  return true;
}

// `needle` is lower case; positions are byte positions in `text`.
std::size_t find_ascii_ci(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (ascii_equal_at(text, i, needle)) return i;
  return std::string_view::npos;
}

std::size_t rfind_ascii_ci(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // Counts down to 0 without unsigned wrap: 10 bytes of text and a needle of 7 start at position
  // 3.
  for (std::size_t i = text.size() - needle.size() + 1; i-- > 0;)
    if (ascii_equal_at(text, i, needle)) return i;
  return std::string_view::npos;
}

std::string_view body_content(std::string_view incoming) {
  const std::size_t open = find_ascii_ci(incoming, "<body");
  if (open == std::string_view::npos) return incoming;
  const std::size_t gt = incoming.find('>', open);
  if (gt == std::string_view::npos) return incoming;
  const std::size_t close = rfind_ascii_ci(incoming, "</body>");
  if (close == std::string_view::npos) return incoming;
  const std::size_t start = gt + 1;
  // Without this test close - start would wrap when the last closing tag stands before the opening
  // one.
  if (start >= close) return incoming;
  return trim_white_space(incoming.substr(start, close - start));
}

}  // namespace

std::string merge_html_body(std::string_view existing, std::string_view incoming) {
  // Tested before anything is built, so a second merge changes nothing even when the incoming page
  // differs.
  if (existing.find(kMergeMarker) != std::string_view::npos) return std::string(existing);
  std::string block = "\n";
  block += kMergeMarker;
  block += "\n<div data-quorlenix-qel=\"injected\">\n";
  block += body_content(incoming);
  block += "\n</div>\n";

  std::size_t at = existing.rfind("</body>");
  if (at == std::string_view::npos) at = existing.rfind("</html>");
  std::string out;
  if (at == std::string_view::npos) {
    out.reserve(existing.size() + 1 + block.size());
    out += existing;
    out += '\n';
    out += block;
    return out;
  }
  out.reserve(existing.size() + block.size());
  out += existing.substr(0, at);
  out += block;
  out += existing.substr(at);
  return out;
}

}  // namespace buildloft::fs_util
