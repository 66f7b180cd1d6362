/*
 * Turns pasted path text into a usable path and answers from the file system: what a folder lists,
 * whether a path exists and whether it can be a project root. These three queries pass their text
 * through clean_path_argument and then stat_path, so they agree on what a given text means. A
 * listing reads the folder once and keeps its best entries in a bounded heap, so memory follows
 * the limit and not the size of the folder. Names and paths become valid UTF-8 before they are
 * returned.
 */
#include "fs_util/browse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/fd.hpp"
#include "core/folders.hpp"
#include "core/os_path.hpp"
#include "core/utf8.hpp"
#include "fs_util/text.hpp"

namespace buildloft::fs_util {

namespace {

// stat(2) following links; a path holding a NUL byte never reaches the kernel.
bool stat_path(const std::string& path, struct stat& st) {
  // Without this test c_str() would end at the NUL, and "/tmp", NUL, "x" would be answered as
  // "/tmp".
  if (has_nul(path)) {
    errno = EINVAL;
    return false;
  }
  return ::stat(path.c_str(), &st) == 0;
}

// Drops trailing separators and "." components, keeping a root "/".
void trim_tail(std::string& p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.size() >= 2 && p.ends_with("/.")) {
      // Only the dot goes here; the next pass drops the separator before it. "/a/." becomes "/a/"
      // and then "/a", while "/." becomes "/".
      p.resize(p.size() - 1);
      continue;
    }
    return;
  }
}

// The parent as a path text: "/a/b" -> "/a", "/a" -> "/", "a" -> "", "/" and "" -> none.
std::optional<std::string> parent_of(std::string p) {
  trim_tail(p);
  if (p.empty() || p == "/") return std::nullopt;
  const auto pos = p.rfind('/');
  // A bare name yields an empty parent, not none; the next call on that empty text yields none,
  // which ends a caller's climb.
  if (pos == std::string::npos) return std::string();
  std::string parent = p.substr(0, pos);
  if (parent.empty()) return std::string("/");
  // A doubled separator leaves one behind: "/a//b" is cut to "/a/" and trimmed to "/a".
  trim_tail(parent);
  return parent;
}

std::string join_name(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

bool strip_prefix(std::string_view& s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  s.remove_prefix(p.size());
  return true;
}

bool strip_suffix(std::string_view& s, std::string_view p) {
  if (!s.ends_with(p)) return false;
  s.remove_suffix(p.size());
  return true;
}

// Quotes are stripped from the two ends only, while the entries of kInvisible are removed wherever
// they occur.
constexpr std::string_view kQuotes[] = {"\"", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D"};
constexpr std::string_view kInvisible[] = {"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D",
                                           "\xE2\x80\x8E", "\xE2\x80\x8F", "\xEF\xBB\xBF"};

// One listed entry and its sort key: folders first, lower-cased name, then
// the order the listing gave.
struct Ranked {
  bool is_dir;
  std::string key;
  // Breaks ties between equal keys, such as "A" and "a", so the order is total and does not depend
  // on the heap's layout.
  std::size_t seq;
  std::string name;
};

// Takes the fields one by one so that a candidate can be compared before a Ranked, with its string
// copies, is built for it.
bool ranks_before(bool a_dir, std::string_view a_key, std::size_t a_seq, const Ranked& b) {
  if (a_dir != b.is_dir) return a_dir;
  if (const int c = a_key.compare(b.key); c != 0) return c < 0;
  return a_seq < b.seq;
}

// Used as the heap's less-than, this puts the entry that ranks last at the front, where it can be
// replaced.
bool ranked_less(const Ranked& a, const Ranked& b) { return ranks_before(a.is_dir, a.key, a.seq, b); }

// Whether a later entry (higher sequence) with this name cannot rank before
// `worst`, decided on the fly for ASCII names; nullopt when the full key is needed.
std::optional<bool> ascii_ranks_after(bool is_dir, std::string_view name, const Ranked& worst) {
  // A differing kind settles the rank without the name: a file ranks after a folder, and a folder
  // before a file.
  if (is_dir != worst.is_dir) return !is_dir;
  const std::string_view key = worst.key;
  for (std::size_t i = 0;; ++i) {
    if (i == name.size()) return i == key.size();  // equal keys: the later entry ranks after
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return std::nullopt;
    // The key ran out first, so the longer name ranks after it: "README.md" against the key
    // "readme" matches six letters and ends here.
    if (i == key.size()) return true;
    const unsigned char l = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Bytes are compared unsigned, as string_view compares them, so a non-ASCII byte in the key
    // ranks above an ASCII letter.
    const unsigned char k = static_cast<unsigned char>(key[i]);
    if (l != k) return l > k;
  }
}

}  // namespace

ordered_json DirEntry::to_json() const {
  ordered_json j = ordered_json::object();
  j["name"] = name;
  j["path"] = path;
  j["isDir"] = is_dir;
  return j;
}

std::string clean_path_argument(std::string_view text) {
  std::string s(text);
  // Done before trimming, because such a character at an end would hide the white space or quote
  // behind it.
  for (std::string_view inv : kInvisible) {
    for (auto pos = s.find(inv); pos != std::string::npos; pos = s.find(inv, pos)) s.erase(pos, inv.size());
  }
  std::string_view v = trim_white_space(s);
  // Repeats until a whole pass strips nothing, so mixed and nested quotes come off in whatever
  // order they stand.
  for (bool more = true; more;) {
    more = false;
    for (std::string_view q : kQuotes) more |= strip_prefix(v, q);
  }
  for (bool more = true; more;) {
    more = false;
    for (std::string_view q : kQuotes) more |= strip_suffix(v, q);
  }
  std::string out(v);
  // The length test keeps short roots such as "/" and "C:\" as they are; "/ab/" becomes "/ab".
  if (out.size() > 3 && (out.back() == '/' || out.back() == '\\')) {
    while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    // Unlike a drive root, the file-system root is one byte: keep it.
    if (out.empty() && v.front() == '/') out = "/";
  }
  return out;
}

Result<std::vector<DirEntry>> list_directory(std::string_view raw_path, std::optional<std::uint64_t> limit) {
  const std::string path = clean_path_argument(raw_path);
  struct stat st;
  if (!stat_path(path, st)) {
    std::string text = "Path does not exist: " + path;
    // For a missing "/a/b/c" this tries "/a/b", "/a" and "/", and stops at the first that exists.
    // A relative path may end without a hint.
    for (auto p = parent_of(path); p; p = parent_of(*p)) {
      struct stat pst;
      if (stat_path(*p, pst)) {
        text += " (nearest existing folder: '" + *p + "' -- check the remaining path for typos or extra spaces)";
        break;
      }
    }
    return fail(utf8_lossy(text));
  }
  if (!S_ISDIR(st.st_mode)) return fail(utf8_lossy("Not a directory: " + path));

  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return fail(last_os_error());
  // Borrowed from `dir`, which closes it; it must not be closed separately.
  const int dfd = ::dirfd(dir.get());

  const std::size_t keep = static_cast<std::size_t>(std::min(limit.value_or(kDefaultListLimit), kMaxListLimit));
  // A max-heap of the best `keep` entries seen so far: only names are
  // compared, and only entries that enter the heap are kept.
  std::vector<Ranked> heap;
  heap.reserve(keep);
  std::string key;
  std::size_t seq = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(last_os_error());
      break;
    }
    if (e->d_name[0] == '.') continue;
    const std::size_t this_seq = seq++;
    // With a limit of 0 the heap is empty yet "full", and heap.front() below would read past it.
    if (keep == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems give no type. A link is not followed, so a link to a folder is listed as a
    // non-folder, as it is when the type is given.
    if (e->d_type == DT_UNKNOWN) {
      struct stat est;
      is_dir = ::fstatat(dfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    const std::string_view raw(e->d_name);
    if (heap.size() == keep) {
      // Most entries of a large folder are rejected here without a key.
      if (auto after = ascii_ranks_after(is_dir, raw, heap.front()); after && *after) continue;
    }
    const bool valid = is_valid_utf8(raw);
    std::string lossy;
    if (!valid) lossy = utf8_lossy(raw);
    const std::string_view name = valid ? raw : std::string_view(lossy);
    key.clear();
    append_lower_unicode(key, name);
    if (heap.size() == keep) {
      // With room for two and "a" and "c" held, "b" ranks before "c" and takes its place; "d"
      // would be dropped.
      if (!ranks_before(is_dir, key, this_seq, heap.front())) continue;
      std::pop_heap(heap.begin(), heap.end(), ranked_less);
      heap.pop_back();
    }
    heap.push_back(Ranked{is_dir, key, this_seq, std::string(name)});
    std::push_heap(heap.begin(), heap.end(), ranked_less);
  }
  std::sort_heap(heap.begin(), heap.end(), ranked_less);

  std::vector<DirEntry> out;
  out.reserve(heap.size());
  const std::string folder = utf8_lossy(path);
  for (auto& r : heap) {
    DirEntry d;
    // Must precede the move of r.name below.
    d.path = join_name(folder, r.name);
    d.name = std::move(r.name);
    d.is_dir = r.is_dir;
    out.push_back(std::move(d));
  }
  return out;
}

// Links are followed, so a dangling link counts as missing, as does a path that stat cannot reach.
bool path_exists(std::string_view raw_path) {
  struct stat st;
  return stat_path(clean_path_argument(raw_path), st);
}

bool is_valid_project_root(std::string_view raw_path) {
  const std::string path = clean_path_argument(raw_path);
  if (path.empty() || path == ".") return false;
  if (path.front() != '/') return false;
  struct stat st;
  if (!stat_path(path, st) || !S_ISDIR(st.st_mode)) return false;
  // Never the running program's own folder.
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // When the program's folder cannot be determined, here or below, the comparison is skipped and
  // the candidate is accepted.
  if (n <= 0) return true;
  std::string exe_path(exe, static_cast<std::size_t>(n));
  const auto slash = exe_path.rfind('/');
  if (slash == std::string::npos) return true;
  // A slash at position 0 would give an empty folder text, so "/" is passed instead.
  const auto program_dir = real_path(slash == 0 ? "/" : exe_path.substr(0, slash));
  const auto candidate = real_path(path);
  if (!program_dir || !candidate) return true;
  return *program_dir != *candidate;
}

Result<std::string> home_directory() {
  auto home = folders::home();
  if (!home) return fail("Could not resolve home directory");
  return utf8_lossy(home->string());
}

}  // namespace buildloft::fs_util
