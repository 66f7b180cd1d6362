/*
 * Ties the workspace records to their JSON keys and turns lists of them into text and back. Each
 * schema() holds a static table of keys, member pointers and field rules, which the generic record
 * functions work from. The tables nest through the member types: a workspace leads to its layout
 * and settings, and the layout to its panes. Filling in pane folders is a separate step that
 * parsing does not run, so callers apply normalize_workspace themselves.
 */
#include "workspace/records.hpp"

#include <cmath>

#include "core/utf8.hpp"

namespace buildloft::workspace {

namespace {

// sizeWeight: a number held as a float; one beyond the float range would be
// written as null and make the file unreadable, so it is refused here.
record::FieldSpec size_weight_field() {
  // Starts from the ordinary field and replaces only its reader, so the key and the rules are
  // given as for the other fields.
  auto f = record::field("sizeWeight", &PaneDefinition::size_weight, record::refuse, record::refuse);
  f.read = [](void* out, const record::Value& v) -> Status {
    auto weight = record::Kind<float>::read(v);
    if (!weight) return fail(std::move(weight.error()));
    // 1e39 is a valid JSON number but lies past the largest float, about 3.4e38, so it is held as
    // infinity and stops here, before the record is touched.
    if (!std::isfinite(*weight)) return fail(v.invalid_value("a finite f32"));
    static_cast<PaneDefinition*>(out)->size_weight = *weight;
    return {};
  };
  return f;
}

// Compares exactly, so callers trim first. "./" does not count as ".".
bool empty_or_dot(std::string_view text) { return text.empty() || text == "."; }

}  // namespace

// The table is built on the first call and shared from then on; initialisation of a local static
// is thread-safe. The field reader for sizeWeight casts its target to PaneDefinition, so it
// belongs in this table only.
const record::Schema<PaneDefinition>& PaneDefinition::schema() {
  using record::field, record::nothing, record::refuse;
  using P = PaneDefinition;
  static const record::Schema<P> s{"PaneDefinition",
                                   {
                                       field("id", &P::id, refuse, refuse),
                                       field("role", &P::role, refuse, refuse),
                                       field("title", &P::title, refuse, refuse),
                                       field("cwd", &P::cwd, refuse, refuse),
                                       field("startupCommand", &P::startup_command, nothing, nothing),
                                       field("isMain", &P::is_main, refuse, refuse),
                                       size_weight_field(),
                                   }};
  return s;
}

// `direction` is plain text with no list of permitted values here, unlike a pane's role, which has
// to be one of the seven names in its Variants.
const record::Schema<LayoutDefinition>& LayoutDefinition::schema() {
  using record::field, record::refuse;
  using L = LayoutDefinition;
  static const record::Schema<L> s{"LayoutDefinition",
                                   {
                                       field("direction", &L::direction, refuse, refuse),
                                       field("panes", &L::panes, refuse, refuse),
                                   }};
  return s;
}

// The two optional texts in these records differ: cliPath has `nothing` and then `refuse`, while
// startupCommand has `nothing` twice. The flags have `refuse`, so their in-class `false` is no
// fallback for input.
const record::Schema<QuorlenixSettings>& QuorlenixSettings::schema() {
  using record::field, record::nothing, record::refuse;
  using S = QuorlenixSettings;
  static const record::Schema<S> s{"QuorlenixSettings",
                                   {
                                       field("debugMode", &S::debug_mode, refuse, refuse),
                                       field("autoApprove", &S::auto_approve, refuse, refuse),
                                       field("autoSave", &S::auto_save, refuse, refuse),
                                       field("cliPath", &S::cli_path, nothing, refuse),
                                   }};
  return s;
}

Result<QuorlenixSettings> QuorlenixSettings::from_json(const json& v) {
  return record::from_json<QuorlenixSettings>(v);
}
Result<QuorlenixSettings> QuorlenixSettings::from_text(std::string_view text) {
  return record::from_text<QuorlenixSettings>(text);
}
ordered_json QuorlenixSettings::to_json() const { return record::to_json(*this); }

// `preset` alone has a fallback, the same constant that initialises the member, so a record built
// in code and one read without a preset agree.
const record::Schema<WorkspaceDefinition>& WorkspaceDefinition::schema() {
  using record::field, record::or_value, record::refuse;
  using W = WorkspaceDefinition;
  static const record::Schema<W> s{
      "WorkspaceDefinition",
      {
          field("id", &W::id, refuse, refuse),
          field("name", &W::name, refuse, refuse),
          field("rootPath", &W::root_path, refuse, refuse),
          field("preset", &W::preset, or_value(std::string(kDefaultPreset)), or_value(std::string(kDefaultPreset))),
          field("layout", &W::layout, refuse, refuse),
          field("quorlenix", &W::quorlenix, refuse, refuse),
          field("updatedAt", &W::updated_at, refuse, refuse),
      }};
  return s;
}

Result<std::vector<WorkspaceDefinition>> workspaces_from_text(std::string_view text) {
  return record::from_text<std::vector<WorkspaceDefinition>>(text);
}

ordered_json workspaces_to_json(const std::vector<WorkspaceDefinition>& list) { return record::to_json(list); }

// Does not look for weights that are not finite; the code that writes the file checks them before
// calling this.
std::string workspaces_to_text(const std::vector<WorkspaceDefinition>& list) {
  return record::pretty_text(workspaces_to_json(list));
}

WorkspaceDefinition normalize_workspace(WorkspaceDefinition workspace) {
  const std::string_view root = trim_white_space(workspace.root_path);
  // Without a usable root the panes keep their text exactly, so a `cwd` of " . " comes back
  // untrimmed.
  if (empty_or_dot(root)) return workspace;
  const std::string filled(root);
  // With a root of " /srv/app ", the folders "", " . " and "src" become "/srv/app", "/srv/app" and
  // "src". A second run changes nothing, so loading and saving can both apply it.
  for (auto& pane : workspace.layout.panes)
    if (empty_or_dot(trim_white_space(pane.cwd))) pane.cwd = filled;
  return workspace;
}

}  // namespace buildloft::workspace
