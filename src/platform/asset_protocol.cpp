// The local-file protocol: decoding, the allow-list and opening exactly the allowed file.
#include "platform/asset_protocol.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "core/os_path.hpp"

namespace buildloft::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "asset://localhost/";
constexpr std::uint64_t kMaxChunk = 8 * 1024 * 1024;

std::string decode_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      const std::string hex(url.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += url[i];
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string type_of(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},   {".ogg", "audio/ogg"},  {".m4a", "audio/mp4"},
      {".flac", "audio/flac"}};
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

AssetResponse status_only(int status) {
  AssetResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  return r;
}

// Whether `path` is already in canonical form, as far as its text tells:
// absolute, no empty, "." or ".." components, no trailing slash.
bool canonical_form(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Opens the file at `path` only when no component of the path is a link at
// the moment of opening, so that what is opened is the file of that exact
// name and no other. Errors leave errno set; ELOOP for a link on the way.
UniqueFd open_exact(const std::string& path) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return UniqueFd(static_cast<int>(fd));
  // Kernels without openat2: open, then ask the kernel what was opened.
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!opened) return opened;
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(opened.get());
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n < 0 || std::string_view(buf, static_cast<std::size_t>(n)) != path) {
    errno = ELOOP;
    return {};
  }
  return opened;
}

// One range, "bytes=a-b", "bytes=a-" or "bytes=-n", of a file of `size` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_single_range(std::string_view h, std::uint64_t size) {
  if (h.substr(0, 6) != "bytes=" || size == 0) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const auto a = num(h.substr(0, dash)), b = num(h.substr(dash + 1));
  std::uint64_t first, last;
  if (!a) {
    if (!b || *b == 0) return std::nullopt;
    first = *b >= size ? 0 : size - *b;
    last = size - 1;
  } else {
    first = *a;
    last = b ? std::min(*b, size - 1) : size - 1;
  }
  if (first > last || first >= size) return std::nullopt;
  last = std::min(last, first + kMaxChunk - 1);
  return std::pair{first, last};
}

}  // namespace

bool AssetScope::allow(const fs::path& file) {
  auto c = real_path(file.string());
  if (!c) return false;
  struct stat st {};
  if (::stat(c->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard lock(mutex_);
  files_.insert(*c);
  return true;
}

bool AssetScope::allowed(const fs::path& c) const {
  std::lock_guard lock(mutex_);
  return files_.contains(c.string());
}

std::string media_type(const std::string& path) { return type_of(path); }

std::expected<AllowedFile, int> open_allowed(const AssetScope& scope, std::string_view encoded_path) {
  const std::string path = decode_path(encoded_path);
  // The exact canonical file only: no folders, no other names for it.
  if (path.find('\0') != std::string::npos || !canonical_form(path) || !scope.allowed(path))
    return std::unexpected(403);
  // Open first, then look at what was opened: the name is checked when it is
  // resolved, not before, so a folder swapped for a link in between is refused.
  UniqueFd fd = open_exact(path);
  if (!fd) return std::unexpected(errno == ENOENT || errno == ENOTDIR ? 404 : 403);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(403);
  return AllowedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), type_of(path)};
}

AssetResponse serve_asset(const AssetScope& scope, std::string_view url, std::optional<std::string_view> range) {
  if (url.substr(0, kPrefix.size()) != kPrefix) return status_only(403);
  auto opened = open_allowed(scope, url.substr(kPrefix.size()));
  if (!opened) return status_only(opened.error());
  const std::uint64_t size = opened->size;
  AssetResponse r;
  std::uint64_t first = 0, last = size ? size - 1 : 0;
  if (range) {
    auto parsed = parse_single_range(*range, size);
    if (!parsed) {
      r = status_only(416);
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return r;
    }
    std::tie(first, last) = *parsed;
    r.status = 206;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Type", opened->content_type);
  r.file = std::move(opened->file);
  r.offset = first;
  r.length = size ? last - first + 1 : 0;
  return r;
}

}  // namespace buildloft::platform
