#pragma once
// Key-value stores for pages: one JSON file each in a folder of the program's.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft {

class KeyValueStores {
 public:
  explicit KeyValueStores(std::function<std::optional<std::filesystem::path>()> folder) : folder_(std::move(folder)) {}

  // Opens (reading the file when present) and returns the store's id.
  Result<std::uint64_t> load(std::string_view name);
  std::optional<std::uint64_t> find(std::string_view name);
  Result<json> get(std::uint64_t id, const std::string& key);  // [value, exists]
  Status set(std::uint64_t id, const std::string& key, json value);
  Result<bool> has(std::uint64_t id, const std::string& key);
  Result<bool> erase(std::uint64_t id, const std::string& key);
  Status clear(std::uint64_t id);
  Result<json> keys(std::uint64_t id);
  Result<json> values(std::uint64_t id);
  Result<json> entries(std::uint64_t id);
  Result<std::size_t> length(std::uint64_t id);
  Status reload(std::uint64_t id);
  Status save(std::uint64_t id);

 private:
  struct Store {
    std::filesystem::path file;
    std::string name;
    json data = json::object();
  };
  Result<Store*> store(std::uint64_t id);
  static Status read_into(Store& s);

  std::function<std::optional<std::filesystem::path>()> folder_;
  std::mutex mutex_;
  std::map<std::uint64_t, Store> stores_;
  std::uint64_t next_id_ = 1;
};

}  // namespace buildloft
