// Arbitrary bytes as the text of settings.json and workspaces.json. A text
// that is read must write back to a text that reads as the same records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/settings.hpp"
#include "core/record.hpp"
#include "workspace/records.hpp"

using namespace buildloft;

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  // The view need not end in a null byte, so its length is passed along with the pointer.
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Compares the records rather than the texts, since spacing and key order of the input may differ
// from what write produces. A text that read refuses ends the check and is no finding; an accepted
// one has to survive writing and a second reading.
template <class X, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string again = write(*first);
  auto second = read(again);
  if (!second) fault("written text does not read back", second.error());
  if (!(*second == *first)) fault("written text reads as other records", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)record::parse_text(text);
  // The same bytes go through both readers, so either one may refuse them without keeping the
  // other from being tried.
  round_trip<app::AppSettings>(
      text, [](std::string_view t) { return app::AppSettings::from_text(t); },
      [](const app::AppSettings& s) { return record::pretty_text(s.to_json()); });
  round_trip<std::vector<workspace::WorkspaceDefinition>>(
      text, [](std::string_view t) { return workspace::workspaces_from_text(t); },
      [](const std::vector<workspace::WorkspaceDefinition>& w) { return workspace::workspaces_to_text(w); });
  return 0;
}
