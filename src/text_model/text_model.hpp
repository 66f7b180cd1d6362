#pragma once
// The text-model key, shared by the modules that start a text model with
// the user's own key: the key in the vault entry "v4-text", the
// provider's base address and model in the section `byok` of the V4 agent
// runtime's shared YAML file (~/.config/quorlenix/config.yaml).
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace buildloft::command {
class Table;
}  // namespace buildloft::command
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"

namespace buildloft::text_model {

inline constexpr std::string_view kTextKeyEntry = "v4-text";

struct ByokStatus {
  bool has_api_key = false;
  std::string base_url;
  std::string model;
  std::string config_path;

  // {hasApiKey, baseUrl, model, configPath}, in this order.
  ordered_json to_json() const;
};

// <home>/.config/quorlenix/config.yaml, or "Could not resolve home directory".
Result<std::string> text_model_config_path();
// Reads and parses the file (missing or blank: an empty mapping); changes nothing.
Result<YAML::Node> read_text_model_config(const std::string& path);
// Reads the file and moves a plain-text key found in it into the vault.
Result<YAML::Node> load_text_model_config(SecretVault& vault, const std::string& path);
// Emits the document, keeping the quoting of every value it holds, and writes it whole.
Status save_text_model_config(const std::string& path, const YAML::Node& document);
Result<ByokStatus> text_model_status(SecretVault& vault, const std::string& path, const YAML::Node& document);

// The bodies of the two commands.
Result<ByokStatus> get_byok_status(SecretVault& vault);
Result<ByokStatus> set_byok_config(SecretVault& vault, const std::optional<std::string>& api_key,
                                   const std::string& base_url, const std::string& model,
                                   std::optional<bool> clear_api_key);

// The key saved in the vault, for starting an agent with the provider byok;
// the file is only read (for its errors), and a key left in it does not count.
Result<std::string> require_text_key(SecretVault& vault);

// `get_byok_status` and `set_byok_config`.
void register_text_model_commands(command::Table& t);

}  // namespace buildloft::text_model
