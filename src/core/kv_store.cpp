/*
 * Keeps named JSON objects in memory under numeric ids and moves them to and from one file each.
 * load opens a store, or returns the id it already has, and the other calls take that id. Changes
 * stay in memory until save writes the whole object; reload replaces them with what the file
 * holds. One mutex guards the table and its stores, also during file access, so a slow disk holds
 * up calls on other stores too.
 */
#include "core/kv_store.hpp"

#include <cerrno>

#include "core/atomic_file.hpp"
#include "core/stored_file.hpp"

namespace buildloft {

namespace fs = std::filesystem;

namespace {

// A plain file name: no folders, no "..", no NUL, none of the program's
// temporary names (swept when stale).
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || is_temporary_file_name(name)) return false;
  // The length is given because a view made from the bare literal would end before its NUL and
  // leave that byte unchecked.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Status write_whole(const fs::path& file, const std::string& text) {
  // Staged in the target's own folder, since a rename cannot cross file systems. Mode 0600 lets
  // only the owner read or write the file.
  auto staged = StagedFile::write(file.parent_path(), text, 0600);
  if (!staged) return fail("Could not save the store: " + staged.error().text);
  if (const int err = staged->rename_over(file); err != 0) return fail("Could not save the store: " + os_error_text(err));
  return {};
}

}  // namespace

// Replaces s.data only on success, so a failed reload keeps the values in memory. A missing file
// counts as an empty store.
Status KeyValueStores::read_into(Store& s) {
  auto text = read_stored_file(s.file);
  if (!text && (text.error() == ENOENT || text.error() == ENOTDIR)) {
    s.data = json::object();
    return {};
  }
  // A file that is there but cannot be read is never taken for an empty store.
  if (!text) return fail("The store " + s.name + " cannot be read: " + os_error_text(text.error()));
  // The file's object adds one level to the values it holds.
  auto parsed = parse_json(*text, 1);
  if (!parsed && parsed.error() == kJsonTooDeep) return fail("The store " + s.name + " is refused: " + parsed.error());
  if (!parsed || !parsed->is_object()) return fail("The store " + s.name + " is not a JSON object");
  s.data = std::move(*parsed);
  return {};
}

Result<std::uint64_t> KeyValueStores::load(std::string_view name) {
  if (!valid_name(name)) return fail("Invalid store name");
  std::lock_guard lock(mutex_);
  // A store that is already open keeps its id and its unsaved changes; the file is not read again.
  for (auto& [id, s] : stores_)
    if (s.name == name) return id;
  // Runs with mutex_ held, so the callback must not call back into this object.
  auto folder = folder_();
  if (!folder) return fail("No folder for stores is available");
  (void)make_private_folders(*folder);
  sweep_stale_temporary_files(*folder);
  Store s{*folder / std::string(name), std::string(name)};
  // Read before an id is taken, so a failed load leaves no entry behind and can be tried again.
  if (auto r = read_into(s); !r) return fail(r.error());
  const std::uint64_t id = next_id_++;
  stores_.emplace(id, std::move(s));
  return id;
}

std::optional<std::uint64_t> KeyValueStores::find(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto& [id, s] : stores_)
    if (s.name == name) return id;
  return std::nullopt;
}

// The caller must hold mutex_ for as long as it uses the pointer.
Result<KeyValueStores::Store*> KeyValueStores::store(std::uint64_t id) {
  auto it = stores_.find(id);
  if (it == stores_.end()) return fail("resource id " + std::to_string(id) + " is invalid");
  return &it->second;
}

// Declares the lock in the calling function's own scope, so it lasts until that function returns.
// It brings in the names lock, found and s, and returns early for an unknown id.
#define BUILDLOFT_WITH_STORE(id)      \
  std::lock_guard lock(mutex_);       \
  auto found = store(id);             \
  if (!found) return fail(found.error()); \
  Store& s = **found

Result<json> KeyValueStores::get(std::uint64_t id, const std::string& key) {
  BUILDLOFT_WITH_STORE(id);
  auto it = s.data.find(key);
  // The flag tells a missing key, [null, false], from a stored null, [null, true].
  if (it == s.data.end()) return json::array({nullptr, false});
  return json::array({*it, true});
}

Status KeyValueStores::set(std::uint64_t id, const std::string& key, json value) {
  // Keeps what save writes readable: a value of 512 levels inside the store's object makes 513,
  // just what read_into accepts.
  if (auto r = check_json_depth(value); !r) return r;
  BUILDLOFT_WITH_STORE(id);
  s.data[key] = std::move(value);
  return {};
}

Result<bool> KeyValueStores::has(std::uint64_t id, const std::string& key) {
  BUILDLOFT_WITH_STORE(id);
  return s.data.contains(key);
}

Result<bool> KeyValueStores::erase(std::uint64_t id, const std::string& key) {
  BUILDLOFT_WITH_STORE(id);
  return s.data.erase(key) > 0;
}

Status KeyValueStores::clear(std::uint64_t id) {
  BUILDLOFT_WITH_STORE(id);
  s.data = json::object();
  return {};
}

Result<json> KeyValueStores::keys(std::uint64_t id) {
  BUILDLOFT_WITH_STORE(id);
  json out = json::array();
  for (auto& [k, v] : s.data.items()) out.push_back(k);
  return out;
}

Result<json> KeyValueStores::values(std::uint64_t id) {
  BUILDLOFT_WITH_STORE(id);
  json out = json::array();
  for (auto& [k, v] : s.data.items()) out.push_back(v);
  return out;
}

// Takes keys and values under one lock; separate calls to keys and values could see a change in
// between.
Result<json> KeyValueStores::entries(std::uint64_t id) {
  BUILDLOFT_WITH_STORE(id);
  json out = json::array();
  for (auto& [k, v] : s.data.items()) out.push_back(json::array({k, v}));
  return out;
}

Result<std::size_t> KeyValueStores::length(std::uint64_t id) {
  BUILDLOFT_WITH_STORE(id);
  return s.data.size();
}

Status KeyValueStores::reload(std::uint64_t id) {
  BUILDLOFT_WITH_STORE(id);
  return read_into(s);
}

Status KeyValueStores::save(std::uint64_t id) {
  BUILDLOFT_WITH_STORE(id);
  // With the replace handler, invalid UTF-8 is substituted in the file instead of making dump
  // throw.
  return write_whole(s.file, s.data.dump(2, ' ', false, json::error_handler_t::replace));
}

#undef BUILDLOFT_WITH_STORE

}  // namespace buildloft
