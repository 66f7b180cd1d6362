#include "text_model/text_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <regex>
#include <tuple>
#include <vector>

#include "command/table.hpp"
#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "core/stored_file.hpp"
#include "core/folders.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

namespace buildloft::text_model {

namespace {

constexpr std::string_view kReadFailed = "Could not read V4 config";
constexpr std::string_view kInvalidYaml = "V4 config is invalid YAML; it was not changed";
constexpr std::string_view kNotAMapping = "V4 config must contain a mapping";
constexpr std::string_view kSerializeFailed = "Could not serialize config";
constexpr std::string_view kKeyMissing = "Save a text BYOK key in Settings before starting this agent";
constexpr std::string_view kKeyAgainForNewUrl = "Enter the key again when changing its provider URL";

// The text without White_Space at either end.
std::string trim(std::string_view s) { return std::string(trim_white_space(s)); }

// ---------------------------------------------------------------------------
// The document

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Whether a plain scalar reads as something other than text (null, a boolean
// or a number) under YAML's core schema.
bool plain_is_not_text(const std::string& v) {
  static const std::regex other(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|0b[01]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return v.empty() || std::regex_match(v, other);
}

// The value as text, when it is one: a quoted or block scalar, an explicit
// string, or a plain scalar that is neither null, a boolean nor a number.
std::optional<std::string> text_value(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == kStrTag) return node.Scalar();
  if (tag == "?" && !plain_is_not_text(node.Scalar())) return node.Scalar();
  return std::nullopt;
}

// A value this program writes: always a quoted text.
YAML::Node text_node(const std::string& value) {
  YAML::Node node(value);
  node.SetTag("!");
  return node;
}

// The value of `key` in a mapping; undefined when absent.
YAML::Node lookup(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

std::size_t count_keys(const YAML::Node& map, std::string_view key) {
  std::size_t n = 0;
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it->first.IsScalar() && it->first.Scalar() == key) ++n;
  return n;
}

// Emits a document again with the quoting, tags, collection styles and
// shared nodes (anchors and aliases) it was read with; comments are lost.
class DocumentWriter {
 public:
  explicit DocumentWriter(const YAML::Node& root) { count(root); }

  Result<std::string> write(const YAML::Node& root) {
    out_.SetNullFormat(YAML::LowerNull);
    emit(root);
    if (!out_.good()) return fail(std::string(kSerializeFailed));
    std::string text = out_.c_str();
    text += '\n';
    return text;
  }

 private:
  struct Shared {
    YAML::Node node;
    int refs = 1;
    bool emitted = false;
    std::string anchor;
  };
  using Key = std::tuple<int, int, int, int>;

  // Nodes read from the file are told apart by where they start and their
  // type; the same node reached through an alias is the same object.
  Shared* find(const YAML::Node& n, bool add) {
    const YAML::Mark m = n.Mark();
    if (m.is_null()) return nullptr;
    auto& bucket = buckets_[Key{m.pos, m.line, m.column, static_cast<int>(n.Type())}];
    for (std::size_t i : bucket)
      if (shared_[i].node.is(n)) return &shared_[i];
    if (!add) return nullptr;
    bucket.push_back(shared_.size());
    shared_.push_back(Shared{n});
    return nullptr;
  }

  void count(const YAML::Node& n) {
    if (Shared* s = find(n, true)) {
      if (++s->refs == 2) s->anchor = "a" + std::to_string(++anchors_);
      return;
    }
    if (n.IsMap()) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        count(it->first);
        count(it->second);
      }
    } else if (n.IsSequence()) {
      for (auto it = n.begin(); it != n.end(); ++it) count(*it);
    }
  }

  void emit_tag(const std::string& tag) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    if (tag.starts_with("tag:yaml.org,2002:"))
      out_ << YAML::SecondaryTag(tag.substr(18));
    else if (tag.starts_with("!"))
      out_ << YAML::LocalTag(tag.substr(1));
    else
      out_ << YAML::VerbatimTag(tag);
  }

  void emit(const YAML::Node& n) {
    if (Shared* s = find(n, false); s && s->refs > 1) {
      if (s->emitted) {
        out_ << YAML::Alias(s->anchor);
        return;
      }
      s->emitted = true;
      out_ << YAML::Anchor(s->anchor);
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out_ << YAML::Null;
        break;
      case YAML::NodeType::Scalar:
        if (n.Tag() == "!") {
          out_ << YAML::DoubleQuoted << n.Scalar();
        } else {
          emit_tag(n.Tag());
          out_ << n.Scalar();
        }
        break;
      case YAML::NodeType::Sequence:
        emit_tag(n.Tag());
        if (n.Style() == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
        out_ << YAML::BeginSeq;
        for (auto it = n.begin(); it != n.end(); ++it) emit(*it);
        out_ << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        emit_tag(n.Tag());
        if (n.Style() == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
        out_ << YAML::BeginMap;
        for (auto it = n.begin(); it != n.end(); ++it) {
          out_ << YAML::Key;
          emit(it->first);
          out_ << YAML::Value;
          emit(it->second);
        }
        out_ << YAML::EndMap;
        break;
    }
  }

  YAML::Emitter out_;
  std::map<Key, std::vector<std::size_t>> buckets_;
  std::vector<Shared> shared_;
  int anchors_ = 0;
};

// The file's text; nothing when it does not exist.
Result<std::optional<std::string>> read_config_text(const std::string& path) {
  auto text = read_stored_file(path);
  if (!text && text.error() == ENOENT) return std::optional<std::string>();
  if (!text || !is_valid_utf8(*text)) return fail(std::string(kReadFailed));
  return std::optional<std::string>(std::move(*text));
}

Result<YAML::Node> parse_config(const std::string& text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception&) {
    return fail(std::string(kInvalidYaml));
  }
  // Comments alone hold no document: as good as an empty file. A stream of
  // several documents cannot be written back as one.
  if (documents.empty()) return YAML::Node(YAML::NodeType::Map);
  if (documents.size() > 1) return fail(std::string(kInvalidYaml));
  YAML::Node document = documents.front();
  if (!document.IsMap()) return fail(std::string(kNotAMapping));
  // A key given twice is not YAML; which copy counts would be a guess.
  if (count_keys(document, "byok") > 1) return fail(std::string(kInvalidYaml));
  const YAML::Node byok = lookup(document, "byok");
  if (byok.IsMap())
    for (std::string_view key : {"api_key", "base_url", "model"})
      if (count_keys(byok, key) > 1) return fail(std::string(kInvalidYaml));
  return document;
}

// A copy of `map` (a new mapping when it is none) with the values of `updates`
// put in place of the values of their keys, missing keys appended in order.
// Every other key and value is the same node as before, so values shared
// through aliases stay shared and no other value changes.
YAML::Node with_entries(const YAML::Node& map, const std::vector<std::pair<std::string, YAML::Node>>& updates) {
  YAML::Node out(YAML::NodeType::Map);
  std::vector<bool> used(updates.size(), false);
  if (map.IsMap()) {
    out.SetStyle(map.Style());
    out.SetTag(map.Tag());
    for (auto it = map.begin(); it != map.end(); ++it) {
      // No assignment to an existing node: that would change it wherever it is shared.
      std::size_t i = 0;
      while (i < updates.size() && (used[i] || !it->first.IsScalar() || it->first.Scalar() != updates[i].first)) ++i;
      if (i < updates.size()) {
        used[i] = true;
        out.force_insert(it->first, updates[i].second);
      } else {
        out.force_insert(it->first, it->second);
      }
    }
  }
  for (std::size_t i = 0; i < updates.size(); ++i)
    if (!used[i]) out.force_insert(YAML::Node(updates[i].first), updates[i].second);
  return out;
}

// The document with its `byok` section given these values.
YAML::Node with_byok(const YAML::Node& document, const std::vector<std::pair<std::string, YAML::Node>>& values) {
  return with_entries(document, {{"byok", with_entries(lookup(document, "byok"), values)}});
}

}  // namespace

ordered_json ByokStatus::to_json() const {
  ordered_json out;
  out["hasApiKey"] = has_api_key;
  out["baseUrl"] = base_url;
  out["model"] = model;
  out["configPath"] = config_path;
  return out;
}

Result<std::string> text_model_config_path() {
  auto home = folders::home();
  if (!home) return fail("Could not resolve home directory");
  return (*home / ".config/quorlenix/config.yaml").string();
}

Result<YAML::Node> read_text_model_config(const std::string& path) {
  auto text = read_config_text(path);
  if (!text) return fail(text.error());
  if (!*text || trim(**text).empty()) return YAML::Node(YAML::NodeType::Map);
  return parse_config(**text);
}

Result<YAML::Node> load_text_model_config(SecretVault& vault, const std::string& path) {
  auto document = read_text_model_config(path);
  if (!document) return fail(document.error());

  // A key an older setup left in the file moves into the vault.
  const YAML::Node byok = lookup(*document, "byok");
  const auto legacy = byok.IsMap() ? text_value(lookup(byok, "api_key")) : std::nullopt;
  if (legacy && !legacy->empty()) {
    auto stored = read_vault_secret(vault, kTextKeyEntry);
    if (!stored) return fail(stored.error());
    if (!*stored) {
      if (auto w = write_vault_secret(vault, kTextKeyEntry, *legacy); !w) return fail(w.error());
    }
    document->reset(with_byok(*document, {{"api_key", text_node("")}}));
    if (auto s = save_text_model_config(path, *document); !s) return fail(s.error());
  }
  return document;
}

Status save_text_model_config(const std::string& path, const YAML::Node& document) {
  Result<std::string> text = fail(std::string(kSerializeFailed));
  try {
    text = DocumentWriter(document).write(document);
  } catch (const YAML::Exception&) {
    return fail(std::string(kSerializeFailed));
  }
  if (!text) return fail(text.error());
  // The file's format has a key field and its folder is the runtime's: a new
  // file is private to the user; an existing one keeps its rights.
  return write_file_atomically(path, *text, NewFileMode::Private);
}

Result<ByokStatus> text_model_status(SecretVault& vault, const std::string& path, const YAML::Node& document) {
  auto stored = read_vault_secret(vault, kTextKeyEntry);
  if (!stored) return fail(stored.error());
  const YAML::Node byok = lookup(document, "byok");
  ByokStatus status;
  status.has_api_key = stored->has_value();
  status.base_url = text_value(lookup(byok, "base_url")).value_or("");
  status.model = text_value(lookup(byok, "model")).value_or("");
  status.config_path = path;
  return status;
}

Result<ByokStatus> get_byok_status(SecretVault& vault) {
  auto path = text_model_config_path();
  if (!path) return fail(path.error());
  auto document = load_text_model_config(vault, *path);
  if (!document) return fail(document.error());
  return text_model_status(vault, *path, *document);
}

Result<ByokStatus> set_byok_config(SecretVault& vault, const std::optional<std::string>& api_key,
                                   const std::string& base_url, const std::string& model,
                                   std::optional<bool> clear_api_key) {
  auto path = text_model_config_path();
  if (!path) return fail(path.error());
  auto document = load_text_model_config(vault, *path);
  if (!document) return fail(document.error());

  const std::string address = trim(base_url);
  if (!address.empty()) {
    if (auto parsed = parse_https_base_url(address); !parsed) return fail(parsed.error());
  }
  const YAML::Node old_byok = lookup(*document, "byok");
  const std::string old_address = old_byok.IsMap() ? text_value(lookup(old_byok, "base_url")).value_or("") : "";

  // A stored key never carries over to another provider address.
  const std::string key = api_key ? trim(*api_key) : std::string();
  if (clear_api_key.value_or(false)) {
    if (auto w = write_vault_secret(vault, kTextKeyEntry, std::nullopt); !w) return fail(w.error());
  } else if (!key.empty()) {
    if (auto w = write_vault_secret(vault, kTextKeyEntry, key); !w) return fail(w.error());
  } else if (address != old_address) {
    auto stored = read_vault_secret(vault, kTextKeyEntry);
    if (!stored) return fail(stored.error());
    if (*stored) return fail(std::string(kKeyAgainForNewUrl));
  }

  document->reset(with_byok(
      *document, {{"api_key", text_node("")}, {"base_url", text_node(address)}, {"model", text_node(trim(model))}}));
  if (auto s = save_text_model_config(*path, *document); !s) return fail(s.error());
  return text_model_status(vault, *path, *document);
}

Result<std::string> require_text_key(SecretVault& vault) {
  auto path = text_model_config_path();
  if (!path) return fail(path.error());
  // Only read: a terminal start never writes the shared file.
  if (auto document = read_text_model_config(*path); !document) return fail(document.error());
  auto stored = read_vault_secret(vault, kTextKeyEntry);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(std::string(kKeyMissing));
  return std::move(**stored);
}

void register_text_model_commands(command::Table& t) {
  using command::Answer, command::Context;
  namespace arg = command::arg;
  t.async<>("get_byok_status", "BYOK status task failed to complete: ", {}, [](Context& ctx) -> Answer {
    auto status = get_byok_status(ctx.host.vault);
    if (!status) return fail(status.error());
    return status->to_json();
  });
  t.async<arg::OptText, arg::Text, arg::Text, arg::OptBool>(
      "set_byok_config", "BYOK save task failed to complete: ", {"apiKey", "baseUrl", "model", "clearApiKey"},
      [](Context& ctx, std::optional<std::string> api_key, std::string base_url, std::string model,
         std::optional<bool> clear_api_key) -> Answer {
        auto status = set_byok_config(ctx.host.vault, api_key, base_url, model, clear_api_key);
        if (!status) return fail(status.error());
        return status->to_json();
      });
}

}  // namespace buildloft::text_model
