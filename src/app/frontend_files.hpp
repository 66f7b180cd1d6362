#pragma once
// The embedded front end: every file stored as one brotli stream. The table is
// generated at build time from the built pages.
#include <span>
#include <string_view>

namespace buildloft::frontend {

struct StoredFile {
  std::string_view key;  // "/index.html", "/assets/..."
  std::span<const unsigned char> brotli;
};

std::span<const StoredFile> stored_files();
// One "'sha256-<base64>'" source per embedded script.
std::span<const std::string_view> script_hashes();

}  // namespace buildloft::frontend
