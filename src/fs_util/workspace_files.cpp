/*
 * Reads, writes and deletes files below a workspace root, and offers the smaller steps a caller
 * needs to undo such writes. The read, write and delete calls and the key lookup start in prepare,
 * which opens the root as a folder descriptor and splits the relative path. Opens below the root
 * start from that descriptor, so a link is followed only while it stays inside. An ordinary write
 * builds a temporary file beside its target and renames it into place. The helpers that begin with
 * open_root expect a canonical root and names already resolved, and follow no links below the
 * root.
 */
#include "fs_util/workspace_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/beneath.hpp"
#include "core/fd.hpp"
#include "core/os_path.hpp"
#include "core/runtime_area.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "fs_util/browse.hpp"
#include "fs_util/page_merge.hpp"
#include "fs_util/text.hpp"

namespace buildloft::fs_util {

namespace {

constexpr const char* kInvalidRoot = "Invalid workspace root";
constexpr const char* kInvalidRelative = "Invalid relative path";
constexpr const char* kEscapes = "Target path escapes workspace root";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kRefuseDelete = "Refusing to delete a non-file workspace path";
constexpr const char* kRefuseWrite = "Refusing to write a non-file workspace path";

// `path` below `root` (both canonical) as a relative path ("" for the root itself).
std::optional<std::string> relative_inside(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  // The prefix ends in a slash so that a sibling does not pass: with root /w/app, /w/app/x gives x
  // while /w/app2/x is refused. The root / already ends in one.
  const std::string prefix = root == "/" ? root : root + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

// Joins the first count names, so a count one short of the size gives the parent folder. A count
// of zero gives the empty string, which stands for the root itself.
std::string join(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += names[i];
  }
  return out;
}

// The descriptor keeps hold of the same folder even if its path is renamed later. The canonical
// text serves the lookups that need a full path, real_path and lstat.
struct Root {
  UniqueFd fd;            // O_PATH | O_DIRECTORY
  std::string canonical;  // its canonical path
};

// `rel` below the root as a canonical relative path, when it lies inside.
// Names that do not exist yet are kept as they are after the longest prefix
// that exists, which must itself lie inside; a name that exists but does not
// resolve (a dangling link, a loop) gives nothing.
// The longest leading part of `rel` that exists, resolved: its real path,
// and the names of `rel` with how many of them it covers.
struct ExistingPart {
  std::vector<std::string> names;
  std::string real;
  std::size_t existing = 0;
};

std::string child_path(const std::string& folder, const std::string& name) {
  return folder == "/" ? folder + name : folder + "/" + name;
}

// Walks rel one name at a time, resolving links at each step, and stops at the first name that
// does not resolve. Empty names from doubled slashes are dropped. The result may lie outside the
// root, since a link can lead anywhere, so callers check real themselves.
ExistingPart existing_part(const Root& root, const std::string& rel) {
  ExistingPart part;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) part.names.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  part.real = root.canonical;
  for (; part.existing < part.names.size(); ++part.existing) {
    auto next = real_path(child_path(part.real, part.names[part.existing]));
    if (!next) break;
    part.real = std::move(*next);
  }
  return part;
}

// For root /w, where a links to /w/b and b holds no entry called new, the path a/new/x resolves as
// far as /w/b with one name covered, and the answer is b/new/x.
std::optional<std::string> canonical_inside(const Root& root, const std::string& rel) {
  const ExistingPart part = existing_part(root, rel);
  auto inside = relative_inside(root.canonical, part.real);
  if (!inside || part.existing == part.names.size()) return inside;
  struct stat st;
  // existing_part stops both at a missing name and at one that will not resolve. lstat tells them
  // apart, because it finds a dangling link present; without this check the link would be taken
  // for a name still free.
  if (::lstat(child_path(part.real, part.names[part.existing]).c_str(), &st) == 0) return std::nullopt;
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  for (std::size_t i = part.existing; i < part.names.size(); ++i)
    inside = inside->empty() ? part.names[i] : *inside + "/" + part.names[i];
  return inside;
}

// openat2 beneath the root; links are followed while they stay inside it.
int open_beneath(const Root& root, const std::string& rel, int flags, std::uint64_t resolve = 0) {
  const int fd = buildloft::open_beneath(root.fd.get(), rel, flags, resolve);
  // EXDEV is how openat2 reports a path that leads out from beneath the root. A call that already
  // forbids links is not retried, which also ends the recursion below after one more round.
  if (fd >= 0 || errno != EXDEV || (resolve & RESOLVE_NO_SYMLINKS)) return fd;
  // An absolute link is refused beneath the root even when it points inside:
  // resolve it once more by its canonical form, which must lie inside and is
  // then opened with no link at all.
  const auto inside = canonical_inside(root, rel);
  if (!inside) {
    errno = EXDEV;
    return -1;
  }
  return open_beneath(root, *inside, flags, RESOLVE_NO_SYMLINKS);
}

// The folder that holds names[0..count), opened beneath the root; with
// `create`, missing folders are made one at a time, never through a link.
OsResult<UniqueFd> open_folder(const Root& root, const std::vector<std::string>& names, std::size_t count,
                               bool create) {
  UniqueFd fd(open_beneath(root, join(names, count), O_PATH | O_DIRECTORY));
  if (fd) return fd;
  if (!create || errno != ENOENT) return std::unexpected(errno);
  // The walk opens each prefix from the root again, not from the folder before it, so links on the
  // way are judged by the same rule as in the first attempt. current is the parent that mkdirat
  // needs. For a/b/c with only a present, it opens a, makes b in a, then makes c in a/b.
  UniqueFd current(open_beneath(root, "", O_PATH | O_DIRECTORY));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string prefix = join(names, i);
    UniqueFd next(open_beneath(root, prefix, O_PATH | O_DIRECTORY));
    if (!next && errno == ENOENT) {
      // EEXIST is no failure: another process may have made the folder since the open above, and
      // the second open decides whether it can be used.
      if (::mkdirat(current.get(), names[i - 1].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = UniqueFd(open_beneath(root, prefix, O_PATH | O_DIRECTORY));
      // Still missing after mkdir: a dangling link stands in the way.
      if (!next && errno == ENOENT) return std::unexpected(EEXIST);
    }
    if (!next) return std::unexpected(errno);
    current = std::move(next);
  }
  return current;
}

// Device and inode together identify a file, so comparing two stats shows whether a path looked up
// twice still leads to the same one.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Writes `bytes` to a new temporary file in `dir` and renames it over `leaf`
// (RENAME_NOREPLACE when `no_replace`), once `before_replace` (when given)
// answers 0; a failure removes the temporary file.
OsResult<void> replace_file(int dir, const std::string& leaf, std::string_view bytes, std::optional<mode_t> keep_mode,
                            bool no_replace, bool sync_folder = true,
                            const std::function<int()>& before_replace = {}) {
  std::string temp;
  UniqueFd fd;
  // O_EXCL makes a name that is already taken fail with EEXIST, which is tried again under a new
  // random name, up to 16 times. Any other error ends the call at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = ".buildloft-" + random_uuid_simple() + ".tmp";
    // Mode 0666 under the user's umask: these are the user's project files.
    fd = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return std::unexpected(errno);
  }
  if (!fd) return std::unexpected(EEXIST);
  // The error is passed in by value, so the close and unlink in here cannot overwrite the errno
  // being reported.
  auto abandon = [&](int err) -> OsResult<void> {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(err);
  };
  // Set explicitly because the umask has already shaped the mode at creation, and fchmod is not
  // subject to it.
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return abandon(errno);
  if (auto w = write_all(fd.get(), bytes); !w) return abandon(errno ? errno : EIO);
  // The contents must reach the disk before the rename does; otherwise a crash could leave the
  // final name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // On Linux the descriptor is gone even when close reports EINTR, so that is not taken as a
  // failed write. release gives up ownership first, so that the descriptor is not closed a second
  // time.
  if (::close(fd.release()) != 0 && errno != EINTR) return abandon(errno);
  // This is the last point at which the target is still untouched. A nonzero answer is taken as an
  // errno value and ends the write with the old file in place.
  if (before_replace)
    if (const int err = before_replace(); err != 0) return abandon(err);
  int r;
  if (no_replace) {
    r = ::renameat2(dir, temp.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without RENAME_NOREPLACE: a hard link never replaces either.
      r = ::linkat(dir, temp.c_str(), dir, leaf.c_str(), 0);
      // The link gave the file its final name; the temporary name is now a second one and has to
      // go.
      if (r == 0) ::unlinkat(dir, temp.c_str(), 0);
    }
  } else {
    r = ::renameat(dir, temp.c_str(), dir, leaf.c_str());
  }
  if (r != 0) return abandon(errno);
  // The new name is sure to survive a crash only after the folder is synced. A caller that puts
  // this off can do it later with sync_workspace_folders. A failure of the sync is not reported,
  // as the file is already in place.
  if (!sync_folder) return {};
  if (UniqueFd sync(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync) ::fsync(sync.get());
  return {};
}

// What every command checks first: the root, the relative path, the target's name.
struct Target {
  Root root;
  std::vector<std::string> names;
  std::string rel;      // names joined with "/"
  std::string display;  // the trimmed root joined with the relative path
};

// Links in the root path itself are resolved here, once; paths below are then measured against the
// canonical form.
Result<Root> prepare_root(const std::string& root_text) {
  if (!is_valid_project_root(root_text)) return fail(kInvalidRoot);
  Root root;
  const auto canon = real_path(root_text);
  if (!canon) return fail(std::string(kInvalidRoot) + ": " + last_os_error());
  root.canonical = *canon;
  root.fd = UniqueFd(::open(canon->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd) {
    if (errno == ENOTDIR) return fail(kInvalidRoot);
    return fail(std::string(kInvalidRoot) + ": " + last_os_error());
  }
  return root;
}

// The root is checked before the relative path, so when both are bad the root's error is the one
// reported. Nothing below the root has been looked up when this returns, so the target may be
// missing or of any type.
Result<Target> prepare(std::string_view workspace_root, std::string_view relative_path) {
  const std::string root_text(trim_white_space(workspace_root));
  auto root = prepare_root(root_text);
  if (!root) return fail(root.error());
  Target t;
  t.root = std::move(*root);
  auto names = clean_relative_path(relative_path);
  if (!names) return fail(names.error());
  t.names = std::move(*names);
  t.rel = join(t.names, t.names.size());
  // Keeps the root as it was given, trimmed but not canonical, because this text goes into answers
  // and error messages. It is decoded lossily since the bytes of a path need not be valid UTF-8,
  // so it must not be used to open anything.
  t.display = utf8_lossy(root_text.empty() || root_text.back() == '/' ? root_text + t.rel : root_text + "/" + t.rel);
  return t;
}

std::string invalid_file_path(int err) { return "Invalid file path: " + os_error_text(err); }

// The real location of a regular file reached through a link inside the root:
// its folder (opened with no link) and name, checked to be the same file.
struct Located {
  UniqueFd folder;
  std::string leaf;
  struct stat st;
};

// Finds the folder that really holds the file, because the rename has to happen there: renaming
// over the link's own name would replace the link. resolved is the stat of the file the caller
// opened through the link. The path is looked up afresh here, so the two stats are compared, and a
// change in between ends in ESTALE.
Result<Located> locate_link_target(const Target& t, const struct stat& resolved) {
  const auto real = real_path(t.root.canonical + "/" + t.rel);
  if (!real) return fail(invalid_file_path(errno));
  const auto inside = relative_inside(t.root.canonical, *real);
  if (!inside || inside->empty()) return fail(kEscapes);
  // An inside of lib/b.txt splits into folder lib and leaf b.txt. Without a slash the folder is
  // the root, opened by the empty path.
  const auto slash = inside->rfind('/');
  Located l;
  l.leaf = slash == std::string::npos ? *inside : inside->substr(slash + 1);
  l.folder = UniqueFd(open_beneath(t.root, slash == std::string::npos ? "" : inside->substr(0, slash),
                                   O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
  if (!l.folder) return fail(errno == EXDEV ? std::string(kEscapes) : invalid_file_path(errno));
  if (::fstatat(l.folder.get(), l.leaf.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) != 0) return fail(invalid_file_path(errno));
  if (!S_ISREG(l.st.st_mode) || !same_file(l.st, resolved)) return fail(invalid_file_path(ESTALE));
  return l;
}

WorkspaceFileWriteResult answer(const Target& t, bool written, bool merged, bool skipped) {
  return WorkspaceFileWriteResult{t.display, written, merged, skipped};
}

// A missing key is no error here; present tells the caller, which reports it after the types have
// been checked. An explicit null counts as missing for an optional field, but as an ill-typed
// value for a required one.
Result<std::string> field_text(const json& v, const char* key, bool required, bool& present) {
  present = false;
  auto it = v.find(key);
  if (it == v.end() || (!required && it->is_null())) return std::string();
  if (!it->is_string()) return fail(invalid_type(*it, "a string"));
  present = true;
  return it->get<std::string>();
}

}  // namespace

Result<WriteWorkspaceFilePayload> WriteWorkspaceFilePayload::from_json(const json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct WriteWorkspaceFilePayload"));
  WriteWorkspaceFilePayload p;
  struct Field {
    const char* key;
    std::string* out;
    bool required;
    bool present = false;
  };
  std::string mode;
  Field fields[] = {{"workspaceRoot", &p.workspace_root, true},
                    {"relativePath", &p.relative_path, true},
                    {"content", &p.content, true},
                    {"mergeMode", &mode, false}};
  // Ill-typed values are reported before missing keys.
  for (auto& f : fields) {
    auto r = field_text(v, f.key, f.required, f.present);
    if (!r) return fail(r.error());
    *f.out = std::move(*r);
  }
  for (const auto& f : fields)
    if (f.required && !f.present) return fail(std::string("missing field `") + f.key + "`");
  // Depends on mergeMode staying fourth in the table. merge_mode is left unset when the key is
  // missing or null, which the write then treats as overwrite.
  if (fields[3].present) p.merge_mode = std::move(mode);
  return p;
}

ordered_json WorkspaceFileWriteResult::to_json() const {
  ordered_json j = ordered_json::object();
  j["path"] = path;
  j["written"] = written;
  j["merged"] = merged;
  j["skipped"] = skipped;
  return j;
}

// Both kinds of slash separate names, and leading ones are dropped, so a path written as absolute
// is taken from the root. For example /src\./a//b.txt gives src, a and b.txt, while a/../b is
// refused although it would stay inside.
Result<std::vector<std::string>> clean_relative_path(std::string_view text) {
  std::string_view v = trim_white_space(text);
  while (!v.empty() && (v.front() == '/' || v.front() == '\\')) v.remove_prefix(1);
  if (v.empty() || v.find('\0') != std::string_view::npos) return fail(kInvalidRelative);
  // A drive prefix ("C:", "C:\") names no place below the root.
  const auto c0 = static_cast<unsigned char>(v[0]);
  if (v.size() >= 2 && v[1] == ':' && ((c0 | 0x20) >= 'a' && (c0 | 0x20) <= 'z')) return fail(kInvalidRelative);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t end = v.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view part = v.substr(start, end - start);
    if (part == "..") return fail(kInvalidRelative);
    if (!part.empty() && part != ".") names.emplace_back(part);
    start = end + 1;
  }
  // A path of nothing but dots and slashes, such as ./., means the root itself, which is no file.
  if (names.empty()) return fail(kInvalidRelative);
  return names;
}

Result<std::string> read_workspace_file(std::string_view workspace_root, std::string_view relative_path) {
  auto t = prepare(workspace_root, relative_path);
  if (!t) return fail(t.error());
  const std::string not_found = "File not found: " + t->display;
  // O_PATH gives a descriptor without opening the file for reading, so its type can be checked
  // with no effect on a device or FIFO.
  UniqueFd probe(open_beneath(t->root, t->rel, O_PATH));
  if (!probe) {
    if (errno == EXDEV) return fail(kEscapes);
    // EACCES here means that a folder on the way may not be searched, as O_PATH needs no
    // permission on the file itself. A file that exists but may not be read fails at the second
    // open instead, with the system's own text.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) return fail(not_found);
    return fail(last_os_error());
  }
  struct stat st;
  if (::fstat(probe.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(not_found);
  // Opened again for reading only once known to be a regular file (opening a
  // FIFO or device could block or act); it must still be the same file.
  UniqueFd fd(open_beneath(t->root, t->rel, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(errno == EXDEV ? std::string(kEscapes) : last_os_error());
  struct stat st2;
  if (::fstat(fd.get(), &st2) != 0) return fail(last_os_error());
  if (!same_file(st, st2)) return fail(not_found);
  auto text = read_all(fd.get());
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail(kNotUtf8);
  return std::move(*text);
}

Result<WorkspaceFileWriteResult> write_workspace_file(const WriteWorkspaceFilePayload& payload) {
  return write_workspace_file(payload, FolderSync::Now);
}

Result<WorkspaceFileWriteResult> write_workspace_file(const WriteWorkspaceFilePayload& payload, FolderSync sync,
                                                      const std::function<int()>& before_replace) {
  const bool sync_folder = sync == FolderSync::Now;
  auto t = prepare(payload.workspace_root, payload.relative_path);
  if (!t) return fail(t.error());
  // The mode is compared without regard to case, and an unknown one acts as overwrite. When the
  // target does not exist, a merge writes the content as it stands.
  const std::string mode = to_lower_unicode(payload.merge_mode.value_or("overwrite"));
  const bool skip = mode == "skip_if_exists";
  const bool merge = mode == "merge_html_body";

  // Missing parent folders are made before the target is looked at, and they stay even if the
  // write then fails or skips. A caller that wants to undo them has to ask
  // missing_workspace_folders beforehand.
  auto folder = open_folder(t->root, t->names, t->names.size() - 1, true);
  if (!folder) return fail(folder.error() == EXDEV ? std::string(kEscapes) : os_error_text(folder.error()));
  // The folder and leaf that the rename will act on. They start as the path's own and are changed
  // to the real location when the leaf turns out to be a link.
  Located at{std::move(*folder), t->names.back(), {}};

  const bool exists = ::fstatat(at.folder.get(), at.leaf.c_str(), &at.st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return fail(last_os_error());

  if (!exists) {
    // In skip mode the target may appear between the check above and the rename. no_replace then
    // makes the rename fail with EEXIST, which is answered as skipped and not as an error. In the
    // other modes the newcomer is replaced.
    auto r = replace_file(at.folder.get(), at.leaf, payload.content, std::nullopt, skip, sync_folder, before_replace);
    if (!r && skip && r.error() == EEXIST) return answer(*t, false, false, true);
    if (!r) return fail(os_error_text(r.error()));
    return answer(*t, true, false, false);
  }

  if (S_ISLNK(at.st.st_mode)) {
    // Through the link: it must resolve inside the root, and the file it
    // names is replaced in its own folder so the link stays a link.
    UniqueFd resolved(open_beneath(t->root, t->rel, O_PATH));
    if (!resolved) {
      if (errno == EXDEV) return fail(kEscapes);
      if (errno == ENOENT || errno == ENOTDIR) return fail(invalid_file_path(ENOENT));
      return fail(invalid_file_path(errno));
    }
    struct stat rst;
    if (::fstat(resolved.get(), &rst) != 0) return fail(last_os_error());
    // Answered only after the link has been resolved, so a dangling link, or one that leads out of
    // the root, is an error even in skip mode.
    if (skip) return answer(*t, false, false, true);
    if (S_ISDIR(rst.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(rst.st_mode)) return fail(kRefuseWrite);
    auto located = locate_link_target(*t, rst);
    if (!located) return fail(located.error());
    at = std::move(*located);
  } else {
    if (skip) return answer(*t, false, false, true);
    if (S_ISDIR(at.st.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(at.st.st_mode)) return fail(kRefuseWrite);
  }

  // A file the user made read-only stays unwritable.
  if (::faccessat(at.folder.get(), at.leaf.c_str(), W_OK, AT_EACCESS) != 0) return fail(last_os_error());
  std::string merged_text;
  if (merge) {
    // Anything but a regular file here has replaced the one checked above.
    auto in = open_stored_file_at(at.folder.get(), at.leaf, LastLink::Refuse);
    if (!in && in.error() != EINVAL) return fail(os_error_text(in.error()));
    if (!in || !same_file(in->info, at.st)) return fail(invalid_file_path(ESTALE));
    auto existing = read_stored_file(*in);
    if (!existing) return fail(os_error_text(existing.error()));
    if (!is_valid_utf8(*existing)) return fail(kNotUtf8);
    merged_text = merge_html_body(*existing, payload.content);
  }
  // The path gets a new inode. Its permission bits are carried over, but other hard links to the
  // old file keep the old text; write_workspace_file_in_place is the way to change them all.
  auto r = replace_file(at.folder.get(), at.leaf, merge ? std::string_view(merged_text) : payload.content,
                        at.st.st_mode & 07777, false, sync_folder, before_replace);
  if (!r) return fail(os_error_text(r.error()));
  return answer(*t, true, merge, false);
}

// False means there was nothing to delete, which includes a missing folder on the way; an error
// means that something is there but was not removed. Links among the parent folders are followed
// inside the root, while the leaf itself is examined without following.
Result<bool> delete_workspace_file(std::string_view workspace_root, std::string_view relative_path) {
  auto t = prepare(workspace_root, relative_path);
  if (!t) return fail(t.error());
  auto folder = open_folder(t->root, t->names, t->names.size() - 1, false);
  if (!folder) {
    const int err = folder.error();
    if (err == EXDEV) return fail(kEscapes);
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
    return fail(os_error_text(err));
  }
  const std::string& leaf = t->names.back();
  struct stat st;
  if (::fstatat(folder->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_os_error());
  }
  // A link is removed itself, never what it points to.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(kRefuseDelete);
  if (::unlinkat(folder->get(), leaf.c_str(), 0) != 0) {
    // The file may vanish or give way to a folder between the check and the unlink. The first
    // counts as already deleted, the second as a refusal.
    if (errno == ENOENT) return false;
    if (errno == EISDIR) return fail(kRefuseDelete);
    return fail(last_os_error());
  }
  return true;
}

}  // namespace buildloft::fs_util

namespace buildloft::fs_util {

namespace {

// Neither validates nor resolves the path, unlike prepare_root, so it needs a root that
// canonical_workspace_root or workspace_file_key has given.
Result<Root> open_root(const std::string& canonical_root) {
  Root root;
  root.canonical = canonical_root;
  root.fd = UniqueFd(::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd) return fail(std::string(kInvalidRoot) + ": " + last_os_error());
  return root;
}

std::size_t depth(const std::string& rel) { return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')); }

// Must stay in step with the names replace_file makes: the prefix, 32 lower-case hex digits and
// the suffix. The match is strict because the sweep deletes what passes, and a user's own file
// with a similar name has to survive.
bool is_workspace_temporary_name(std::string_view name) {
  constexpr std::string_view prefix = ".buildloft-", suffix = ".tmp";
  if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const auto hex = name.substr(prefix.size(), 32);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::string> canonical_workspace_root(std::string_view workspace_root) {
  auto root = prepare_root(std::string(trim_white_space(workspace_root)));
  if (!root) return fail(root.error());
  return std::move(root->canonical);
}

// Paths that reach one file through different symbolic links get the same key, because links are
// resolved. Hard links are not unified; workspace_file_identity tells those. For a file that does
// not exist yet, the key is the real path it would get.
Result<WorkspaceFileKey> workspace_file_key(std::string_view workspace_root, std::string_view relative_path) {
  auto t = prepare(workspace_root, relative_path);
  if (!t) return fail(t.error());
  auto inside = canonical_inside(t->root, t->rel);
  if (!inside) {
    // A name that exists but resolves nowhere is the write's "not found";
    // one below a folder that resolves out of the root escapes.
    if (real_path(t->root.canonical + "/" + t->rel) || errno != ENOENT) return fail(kEscapes);
    // Some name is missing by now, so the part that does exist decides. With a linking to /out,
    // the missing a/new resolves as far as /out and is an escape; a dangling link directly in the
    // root stops at the root and is not found.
    if (!relative_inside(t->root.canonical, existing_part(t->root, t->rel).real)) return fail(kEscapes);
    return fail(invalid_file_path(ENOENT));
  }
  // An empty key is the root folder itself, reached for instance through a link to the current
  // folder, and cannot be written as a file.
  if (inside->empty()) return fail(kRefuseWrite);
  return WorkspaceFileKey{t->root.canonical, std::move(*inside)};
}

std::optional<WorkspaceFileIdentity> workspace_file_identity(const std::string& canonical_root,
                                                             const std::string& file) {
  auto root = open_root(canonical_root);
  if (!root) return std::nullopt;
  // With O_PATH and O_NOFOLLOW, openat2 opens a final link itself even under RESOLVE_NO_SYMLINKS;
  // the regular-file test below then turns it away.
  UniqueFd fd(open_beneath(*root, file, O_PATH | O_NOFOLLOW, RESOLVE_NO_SYMLINKS));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WorkspaceFileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::uint64_t>(st.st_nlink)};
}

// Zero means that no regular file could be examined there. A count above one means the file has
// other names, so replacing it by rename would part them.
std::uint64_t workspace_file_links(const std::string& canonical_root, const std::string& file) {
  auto id = workspace_file_identity(canonical_root, file);
  return id ? id->links : 0;
}

Status write_workspace_file_in_place(const std::string& canonical_root, const std::string& file,
                                     std::string_view content) {
  auto root = open_root(canonical_root);
  if (!root) return fail(root.error());
  // Writing through the existing inode lets every hard link see the new text. The price is that a
  // crash midway leaves old and new bytes mixed, which the rename in replace_file avoids.
  // O_NONBLOCK keeps the open from waiting on a FIFO that has taken this name.
  UniqueFd fd(open_beneath(*root, file, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, RESOLVE_NO_SYMLINKS));
  if (!fd) return fail(last_os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(kRefuseWrite);
  // The new bytes go over the old ones from the start, and only then is the tail cut: 10 bytes
  // written over a file of 25 leave 15 old ones until ftruncate sets the length to 10. Empty
  // content is just the cut.
  if (auto w = write_all(fd.get(), content); !w) return fail(w.error());
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return fail(last_os_error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  return {};
}

// Useful only before the write, which makes these folders. The list runs from the outermost
// inwards: for a/b/c/d.txt with only a present it holds a/b and a/b/c, and not the file itself.
std::vector<std::string> missing_workspace_folders(const std::string& canonical_root, const std::string& file) {
  std::vector<std::string> missing;
  auto root = open_root(canonical_root);
  if (!root) return missing;
  for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    const std::string folder = file.substr(0, slash);
    // Nothing can exist below a missing folder, so the deeper ones are listed without another
    // lookup.
    if (!missing.empty()) {
      missing.push_back(folder);
      continue;
    }
    UniqueFd fd(open_beneath(*root, folder, O_PATH | O_NOFOLLOW, RESOLVE_NO_SYMLINKS));
    if (!fd && errno == ENOENT) missing.push_back(folder);
  }
  return missing;
}

std::vector<std::string> remove_empty_workspace_folders(const std::string& canonical_root,
                                                        std::vector<std::string> folders) {
  std::vector<std::string> removed;
  auto root = open_root(canonical_root);
  if (!root) return removed;
  // Deepest first, so a/b comes before a, because a parent can be empty only once its subfolders
  // are gone. Ordering equal depths by name puts duplicates side by side, as unique needs.
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return depth(a) != depth(b) ? depth(a) > depth(b) : a < b; });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& folder : folders) {
    const auto slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : folder.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? folder : folder.substr(slash + 1);
    UniqueFd dir(open_beneath(*root, parent, O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
    // A folder that is gone, replaced by a link or not empty is passed over without an error; the
    // result lists only what was removed here.
    if (!dir) continue;
    struct stat st;
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Only an empty folder goes: rmdir refuses any other.
    if (::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) == 0) removed.push_back(folder);
  }
  return removed;
}

// Must not run while a write is under way in one of these folders: its temporary file has the same
// form of name and would be removed before the rename. Subfolders are not searched; each has to be
// listed itself.
std::size_t sweep_workspace_temporary_files(const std::string& canonical_root, const std::vector<std::string>& folders) {
  std::size_t removed = 0;
  auto root = open_root(canonical_root);
  if (!root) return removed;
  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    // Opened for reading because the entries have to be listed, which an O_PATH descriptor does
    // not allow.
    UniqueFd dir(open_beneath(*root, folder, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
    if (!dir) continue;
    auto entries = runtime_detail::list_entries(dir.get());
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (!is_workspace_temporary_name(entry.name)) continue;
      struct stat st;
      if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlinkat(dir.get(), entry.name.c_str(), 0) == 0) ++removed;
    }
  }
  return removed;
}

// Does the folder sync that replace_file leaves out when told to, once for each distinct folder
// however many files were written there. The folders are opened for reading because fsync refuses
// an O_PATH descriptor. One that cannot be opened is skipped, and a failed sync is not reported.
void sync_workspace_folders(const std::string& canonical_root, const std::vector<std::string>& folders) {
  auto root = open_root(canonical_root);
  if (!root) return;
  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    if (UniqueFd dir(open_beneath(*root, folder, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS)); dir) ::fsync(dir.get());
  }
}

}  // namespace buildloft::fs_util
