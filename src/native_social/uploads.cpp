/*
 * Turns Base64 data URLs into files under the application data folder and keeps a record of each
 * in the shared uploads map. A download passes its name, type and size checks before the disk is
 * touched, and its record is added only once the file is complete. Search, removal and the
 * ownership check work from that map under its lock, so a file left by an earlier run is unknown
 * to them. Removal deletes the file but keeps the record, marked as no longer existing.
 */
#include "native_social/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/fd.hpp"
#include "core/folders.hpp"

namespace buildloft::native_social {

namespace fs = std::filesystem;

namespace {

// Compared as exact text up to the comma, so another letter case or an extra parameter is refused.
constexpr std::array<std::string_view, 3> kMediaPrefixes = {"data:video/mp4;base64", "data:image/png;base64",
                                                            "data:image/jpeg;base64"};
constexpr std::array<std::string_view, 3> kExtensions = {".mp4", ".png", ".jpg"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why libsodium refused a text: the first symbol outside the alphabet, a bad
// length, or padding that is not canonical.
std::string base64_fault(std::string_view text) {
  // Counts the symbols before the trailing padding; a '=' further forward stays inside this count
  // and is reported as an invalid symbol.
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  for (std::size_t i = 0; i < data; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_base64_symbol(c)) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  if (text.size() % 4 != 0 || text.size() - data > 2) return "Invalid padding";
  if (data % 4 == 1) return "Invalid input length";
  // Symbols and padding are in order here, so the last symbol carries bits that no byte uses.
  // "QUJ=" gives symbol 74 at offset 2, where "QUI=" would decode.
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[data - 1]), data - 1);
}

// The 40 characters are a 36-character id and a four-character extension. Nothing else fits, so
// the name cannot hold a slash or ".." and lead out of the upload folder.
bool is_upload_name(std::string_view rest) {
  if (rest.size() != 40) return false;
  for (char c : rest)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  if (!is_upload_id(rest.substr(0, 36))) return false;
  const std::string_view ext = rest.substr(36);
  for (std::string_view e : kExtensions)
    if (ext == e) return true;
  return false;
}

}  // namespace

Result<fs::path> upload_root() {
  auto data = folders::app_data_dir();
  if (!data) return fail("Could not resolve the application data folder");
  return *data;
}

bool is_upload_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

Result<std::string> decode_base64_strict(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return fail(base64_fault(text));
  return std::move(*bytes);
}

Result<json> download(NativeSocialState& state, const json& data) {
  // The key is tested first because indexing a const object with a missing key is undefined.
  const json* name = data.is_object() && data.contains("filename") ? &data["filename"] : nullptr;
  if (!name || !name->is_string()) return fail("Missing upload name.");
  const std::string& filename = name->get_ref<const std::string&>();
  if (!filename.starts_with(kUploadFolder)) return fail("Invalid upload directory.");
  if (!is_upload_name(std::string_view(filename).substr(kUploadFolder.size())))
    return fail("Invalid temporary upload name.");
  const json* url = data.contains("url") ? &data["url"] : nullptr;
  if (!url || !url->is_string()) return fail("Missing approved bytes.");
  const std::string_view address = url->get_ref<const std::string&>();
  const auto comma = address.find(',');
  if (comma == std::string_view::npos) return fail("Invalid media bytes.");
  const std::string_view prefix = address.substr(0, comma), payload = address.substr(comma + 1);
  // The text is measured before decoding, so an oversized payload costs no decoding work.
  if (std::find(kMediaPrefixes.begin(), kMediaPrefixes.end(), prefix) == kMediaPrefixes.end() ||
      payload.size() > kMaxUploadPayloadChars)
    return fail("Unsupported upload size or type.");
  auto bytes = decode_base64_strict(payload);
  if (!bytes) return fail(bytes.error());
  // Still needed after the text limit: 69,905,072 unpadded characters pass that one but decode to
  // 52,428,804 bytes, four over this limit.
  if (bytes->empty() || bytes->size() > kMaxUploadBytes) return fail("Invalid media size.");

  auto root = upload_root();
  if (!root) return fail(root.error());
  const fs::path target = *root / filename;
  if (!target.has_parent_path()) return fail("Invalid upload path.");
  if (auto r = make_private_folders(target.parent_path()); !r) return fail(r.error());
  // A new file only: never one already there, never through a link.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // A plain failure, not `abandon`: when the name is already taken, unlinking it would delete a
  // file this call did not create.
  if (!fd) return fail(last_os_error());
  // Until it is recorded no record names the file: a failure removes it.
  const auto abandon = [&](std::string error) -> Result<json> {
    fd.reset();
    ::unlink(target.c_str());
    return fail(std::move(error));
  };
  if (auto r = write_all(fd.get(), *bytes); !r) return abandon(r.error());
  // The bytes are flushed before the record can call the upload complete.
  if (::fsync(fd.get()) != 0) return abandon(last_os_error());
  if (auto r = fd.close(); !r) return abandon(r.error());

  // `fetch_add` returns the value before the increment, so a counter at 0 gives id 1. Tab ids draw
  // on the same counter, so upload ids may have gaps.
  const std::uint64_t id = state.next_id.fetch_add(1) + 1;
  // Locked only now, so other calls do not wait for the lock while the file is written.
  auto uploads = state.uploads.lock();
  if (!uploads) return abandon(uploads.error());
  (**uploads)[id] = json{{"byExtensionId", "quorlenix-native-social"},
                         {"danger", "safe"},
                         {"exists", true},
                         {"fileSize", bytes->size()},
                         {"filename", target.string()},
                         {"id", id},
                         {"state", "complete"}};
  return json(id);
}

// An unknown id gives an empty list, not an error; a removed upload is still found, with `exists`
// false.
Result<json> download_search(NativeSocialState& state, const json& data) {
  auto uploads = state.uploads.lock();
  if (!uploads) return fail(uploads.error());
  const auto id = whole_member(data, "id");
  if (!id) return fail("Invalid upload id.");
  auto it = (*uploads)->find(*id);
  if (it == (*uploads)->end()) return json::array();
  return json::array({it->second});
}

Result<json> download_remove(NativeSocialState& state, const json& data) {
  const auto id = whole_member(data, "id");
  if (!id) return fail("Invalid upload id.");
  auto uploads = state.uploads.lock();
  if (!uploads) return fail(uploads.error());
  auto it = (*uploads)->find(*id);
  if (it == (*uploads)->end()) return fail("Unknown temporary upload.");
  json& record = it->second;
  // A second removal of the same id skips the unlink and succeeds.
  if (auto e = record.find("exists"); e != record.end() && e->is_boolean() && e->get<bool>()) {
    const auto file = record.find("filename");
    if (file == record.end() || !file->is_string()) return fail("Invalid upload record.");
    // On failure the record is left unchanged, so the upload still counts as existing and removal
    // can be tried again.
    if (::unlink(file->get_ref<const std::string&>().c_str()) != 0) return fail(last_os_error());
    record["exists"] = false;
  }
  return json(nullptr);
}

Result<bool> is_owned_upload_file(NativeSocialState& state, const json& value) {
  auto uploads = state.uploads.lock();
  if (!uploads) return fail(uploads.error());
  for (const auto& [id, record] : **uploads) {
    auto exists = record.find("exists");
    auto file = record.find("filename");
    // The value must equal the recorded full path; the relative name given to `download` does not
    // match, nor does a removed upload.
    if (exists != record.end() && exists->is_boolean() && exists->get<bool>() && file != record.end() && *file == value) return true;
  }
  return false;
}

}  // namespace buildloft::native_social
