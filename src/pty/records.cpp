/*
 * Turns the JSON arguments of the terminal commands into typed records. EnvEntries has its own
 * reader and writer, which keep the order of the names, while the two command records describe
 * their fields in schemas.
 */
#include "pty/records.hpp"

namespace buildloft::record {

// All or nothing: the first value that is not a text ends the reading with its error, and the
// entries gathered so far are dropped.
Result<pty::EnvEntries> Kind<pty::EnvEntries>::read(const Value& v) {
  if (!v.is_object()) return fail(v.invalid_type("a map"));
  pty::EnvEntries out;
  auto r = v.each_member([&](std::string_view key, const Value& value) -> Status {
    auto text = Kind<std::string>::read(value);
    if (!text) return fail(std::move(text.error()));
    // A name given twice keeps its last value.
    for (auto& [k, val] : out.items) {
      if (k == key) {
        val = std::move(*text);
        return {};
      }
    }
    out.items.emplace_back(std::string(key), std::move(*text));
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

ordered_json Kind<pty::EnvEntries>::write(const pty::EnvEntries& e) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : e.items) out[k] = v;
  return out;
}

}  // namespace buildloft::record

namespace buildloft::pty {

const record::Schema<PtySpawnOptions>& PtySpawnOptions::schema() {
  using record::field, record::nothing, record::or_value, record::refuse;
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const record::Schema<PtySpawnOptions> s{
      "PtySpawnOptions",
      {field("cwd", &PtySpawnOptions::cwd, nothing, nothing), field("shell", &PtySpawnOptions::shell, nothing, nothing),
       field("cols", &PtySpawnOptions::cols, refuse, refuse), field("rows", &PtySpawnOptions::rows, refuse, refuse),
       field("env", &PtySpawnOptions::env, nothing, nothing), field("args", &PtySpawnOptions::args, nothing, nothing),
       field("textByokAgent", &PtySpawnOptions::text_byok_agent, or_value(false), or_value(false))}};
  return s;
}

const record::Schema<PtyWritePayload>& PtyWritePayload::schema() {
  using record::field, record::refuse;
  static const record::Schema<PtyWritePayload> s{
      "PtyWritePayload",
      {field("id", &PtyWritePayload::id, refuse, refuse), field("data", &PtyWritePayload::data, refuse, refuse)}};
  return s;
}

}  // namespace buildloft::pty
