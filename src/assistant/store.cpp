/*
 * Keeps conversations as JSON files and serialises work on them. A StoreLock from lock() is handed
 * to the path, read and write methods, so one lock spans a whole read-modify-write.
 * list_conversations and save_assistant_message take it themselves and must not be called by a
 * thread already holding it. The table of running turns has its own mutex, which may be taken
 * inside the store lock, and lets a listing tell live answers from abandoned ones.
 */
#include "assistant/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/stored_file.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace buildloft::assistant {

namespace fs = std::filesystem;

bool RunningTurns::any() const {
  std::lock_guard lock(mutex_);
  return !turns_.empty();
}

bool RunningTurns::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return turns_.find(id) != turns_.end();
}

// Returns a shared copy, so the flag stays usable after the turn has been removed from the table.
StopFlag RunningTurns::flag(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = turns_.find(id);
  return it == turns_.end() ? nullptr : it->second;
}

// The unnamed StoreLock is only proof of holding the store lock. An entry already present for the
// id would be replaced, so the caller must check first.
void RunningTurns::insert(const StoreLock&, std::string id, StopFlag flag) {
  std::lock_guard lock(mutex_);
  turns_.insert_or_assign(std::move(id), std::move(flag));
}

void RunningTurns::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = turns_.find(id); it != turns_.end()) turns_.erase(it);
}

ConversationStore::ConversationStore(StoreEnvironment env) : env_(std::move(env)) {}

StoreLock ConversationStore::lock() { return StoreLock(mutex_); }

Result<fs::path> ConversationStore::conversation_dir(const StoreLock&) const {
  std::optional<fs::path> base = env_.data_dir ? env_.data_dir() : std::nullopt;
  // An empty base is refused because "assistant" would then be a path relative to the working
  // directory.
  if (!base || base->empty()) return fail(kApplicationStorageUnavailable);
  fs::path folder = *base / "assistant";
  if (!make_private_folders(folder)) return fail(kCouldNotCreateStorage);
  return folder;
}

Result<fs::path> ConversationStore::conversation_path(const StoreLock& held, std::string_view id) const {
  // The id becomes part of a file name, so it is checked before any path is built: "../x" fails
  // here and cannot leave the folder.
  if (!parses_as_uuid(id)) return fail(kInvalidConversationId);
  auto folder = conversation_dir(held);
  if (!folder) return fail(std::move(folder.error()));
  return *folder / (std::string(id) + ".json");
}

namespace {

// The file's bytes, at most `cap` + 1 of them.
Result<std::string> read_capped(const fs::path& path, std::uint64_t cap, bool& too_large) {
  too_large = false;
  auto file = open_stored_file(path);
  if (!file) return fail(kCouldNotReadConversation);
  // The size test spares reading a file known to be too large; the one after the read catches a
  // file that grew in between.
  if (static_cast<std::uint64_t>(file->info.st_size) > cap) {
    too_large = true;
    return std::string();
  }
  auto out = read_stored_file(*file, static_cast<std::size_t>(cap));
  if (!out) return fail(kCouldNotReadConversation);
  if (out->size() > cap) too_large = true;
  return std::move(*out);
}

}  // namespace

Result<Conversation> ConversationStore::read_conversation(const StoreLock& held, std::string_view id) const {
  auto path = conversation_path(held, id);
  if (!path) return fail(std::move(path.error()));
  // A stat failure gets its own error text, which list_conversations compares against to pass over
  // files that vanished. Keep the two in step.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return fail(kConversationNotFound);
  if (static_cast<std::uint64_t>(st.st_size) > kConversationMaxBytes) return fail(kConversationTooLarge);
  if (!S_ISREG(st.st_mode)) return fail(kCouldNotReadConversation);
  bool too_large = false;
  auto bytes = read_capped(*path, kConversationMaxBytes, too_large);
  if (!bytes) return fail(std::move(bytes.error()));
  if (too_large) return fail(kConversationTooLarge);
  auto conversation = record::from_text<Conversation>(*bytes);
  if (!conversation) return fail(kConversationNeedsRecovery);
  // A file whose stored id names another conversation is never written
  // through: the write would go to that other conversation's file.
  if (conversation->id != id) return fail(kConversationNeedsRecovery);
  // Texts past the writer's limits are clipped to them: the pages show
  // these whole.
  conversation->title = first_characters(conversation->title, kTitleMaxChars);
  // The clipping touches only the copy in memory: a progress text of 501 characters comes back as
  // 500, and the file changes when the conversation is next written.
  for (Message& m : conversation->messages) m.progress = first_characters(m.progress, kProgressMaxChars);
  return std::move(*conversation);
}

Status ConversationStore::write_conversation(const StoreLock& held, const Conversation& conversation) const {
  // Encoding and size are checked before the file is touched, so a refused write leaves the
  // previous version in place. The cap equals the reader's, so a conversation is not written too
  // large to be read back.
  auto encoded = encode_compact(record::to_json(conversation));
  if (!encoded) return fail(kCouldNotEncodeConversation);
  if (encoded->size() > kConversationMaxBytes) return fail(kConversationFull);
  auto path = conversation_path(held, conversation.id);
  if (!path) return fail(std::move(path.error()));
  return write_file_atomically(path->string(), *encoded, NewFileMode::Private);
}

namespace {

// The part of a file name before its extension, when that extension is
// exactly "json": the last dot, not a leading one.
std::optional<std::string_view> json_stem(std::string_view name) {
  // "ab.json" gives "ab"; ".json", "ab.JSON" and "ab.json.tmp" give nothing.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (name.substr(dot + 1) != "json") return std::nullopt;
  return name.substr(0, dot);
}

}  // namespace

// list_conversations does not write this change back: the file keeps its "running" status, and
// each listing judges it again from the running turns.
void mark_interrupted(Conversation& conversation) {
  for (Message& m : conversation.messages) {
    if (m.status == kStatusRunning || m.status == kStatusStopping) {
      m.status = std::string(kStatusInterrupted);
      m.progress = std::string(kInterruptedProgress);
    }
  }
}

Result<std::vector<Conversation>> ConversationStore::list_conversations(std::vector<std::string>* unreadable) {
  StoreLock held = lock();
  auto folder = conversation_dir(held);
  if (!folder) return fail(std::move(folder.error()));
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return fail(kCouldNotListConversations);

  // The account is read once per listing: account changes take the same lock.
  std::optional<std::optional<std::string>> helmsman;
  // The outer optional says whether the account was looked up, the inner one whether that gave an
  // owner. A failed lookup is thus remembered and not repeated for each file. Own-provider
  // conversations are settled without the vault.
  auto connected = [&](const Conversation& c) {
    if (c.route == kRouteByok) return c.owner == kOwnerByok;
    if (c.route != kRouteHelmsman) return false;
    if (!helmsman) {
      auto owner = route_owner(kRouteHelmsman);
      helmsman = owner ? std::optional<std::string>(std::move(*owner)) : std::nullopt;
    }
    return *helmsman && **helmsman == c.owner;
  };

  std::vector<Conversation> out;
  // A failed increment turns the iterator into the end iterator, so the loop can finish with `ec`
  // set; the test after it keeps a partial list from passing as complete.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto stem = json_stem(name);
    if (!stem || !is_valid_utf8(*stem)) continue;
    // The stem must also be a UUID: "notes.json" fails here and is reported as unreadable.
    auto conversation = read_conversation(held, *stem);
    if (!conversation) {
      // Gone since the folder was read: nothing to tell.
      if (conversation.error() == kConversationNotFound) continue;
      if (unreadable) unreadable->push_back(name);
      // insert().second is true only for a name not seen before, so repeated listings by this
      // store do not log the same file again.
      if (logged_unreadable_.insert(name).second && env_.log)
        env_.log("Assistant: conversation file " + name + " skipped: " + conversation.error());
      continue;
    }
    if (!connected(*conversation)) continue;
    // Inserting a turn needs the store lock held here, so no new turn can register between this
    // check and the end of the listing.
    if (!turns_.contains(conversation->id)) mark_interrupted(*conversation);
    out.push_back(std::move(*conversation));
  }
  if (ec) return fail(kCouldNotListConversations);
  // Conversations with equal timestamps keep the order in which the folder gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Conversation& a, const Conversation& b) { return a.updated_at > b.updated_at; });
  return out;
}

Status ConversationStore::save_assistant_message(std::string_view conversation_id, const Message& message) {
  StoreLock held = lock();
  // The file is read afresh and a single message replaced, so changes saved to the rest of the
  // conversation during the turn survive.
  auto conversation = read_conversation(held, conversation_id);
  if (!conversation) return fail(std::move(conversation.error()));
  auto it = std::find_if(conversation->messages.begin(), conversation->messages.end(),
                         [&](const Message& m) { return m.id == message.id; });
  if (it == conversation->messages.end()) return fail(kResponseRecordMissing);
  *it = message;
  conversation->updated_at = unix_millis_now();
  if (auto written = write_conversation(held, *conversation); !written) return written;
  // Sent only after a successful write, and with the store lock still held, so the emit callback
  // must not call back into a locking method on this thread.
  emit_assistant_changed(conversation->id);
  return {};
}

void ConversationStore::emit_assistant_changed(std::string_view conversation_id) const {
  if (env_.emit) env_.emit(kChangedEvent, json{{"conversationId", conversation_id}});
}

void ConversationStore::emit_storage_error(std::string_view text) const {
  if (env_.emit) env_.emit(kStorageErrorEvent, json{{"message", text}});
}

// Has three results: an error when the vault fails or its text does not fit the record, success
// with an empty optional when no account is stored, and the account. Callers must test both
// levels.
Result<std::optional<Account>> ConversationStore::load_helmsman_account() const {
  auto stored = read_vault_secret(*env_.vault, kAccountEntry);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<Account>();
  auto account = record::from_text<Account>(**stored);
  if (!account) return fail(kReconnectHelmsman);
  return std::optional<Account>(std::move(*account));
}

// The own-provider route has a fixed owner and needs no vault access. For Helmsman, a missing
// account is an error here, unlike in load_helmsman_account.
Result<std::string> ConversationStore::route_owner(std::string_view route) const {
  if (route == kRouteByok) return std::string(kOwnerByok);
  if (route != kRouteHelmsman) return fail(kUnknownRoute);
  auto account = load_helmsman_account();
  if (!account) return fail(std::move(account.error()));
  if (!*account) return fail(kConnectHelmsmanFirst);
  return helmsman_owner(**account);
}

// Looks the owner up on each call, so a changed account takes effect at once. A failed lookup
// counts as not connected.
bool ConversationStore::owner_is_connected(const Conversation& conversation) const {
  auto owner = route_owner(conversation.route);
  return owner && *owner == conversation.owner;
}

}  // namespace buildloft::assistant
