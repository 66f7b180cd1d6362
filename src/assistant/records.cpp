/*
 * Ties the assistant's structs to their JSON keys and supplies the text helpers the store uses
 * around them. Each schema is a table of key, member and two policies for reading and writing the
 * record; encode_compact turns the resulting JSON into file text, and first_characters clips what
 * was read.
 */
#include "assistant/records.hpp"

#include "core/utf8.hpp"

namespace buildloft::assistant {

using record::field, record::refuse, record::nothing;

const record::Schema<Asset>& Asset::schema() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; the language makes this first call thread-safe.
  static const record::Schema<Asset> s{"Asset",
                                       {field("kind", &Asset::kind, refuse, refuse),
                                        field("url", &Asset::url, refuse, refuse)}};
  return s;
}

// The key strings are the stored format: a member can be renamed freely, but a renamed key no
// longer matches files already written.
const record::Schema<Message>& Message::schema() {
  static const record::Schema<Message> s{"Message",
                                         {field("id", &Message::id, refuse, refuse),
                                          field("requestId", &Message::request_id, refuse, refuse),
                                          field("role", &Message::role, refuse, refuse),
                                          field("content", &Message::content, refuse, refuse),
                                          field("status", &Message::status, refuse, refuse),
                                          field("progress", &Message::progress, refuse, refuse),
                                          field("assets", &Message::assets, refuse, refuse)}};
  return s;
}

// `workspaceId` is the one std::optional member, and the one field given `nothing` where the
// others are given `refuse`.
const record::Schema<Conversation>& Conversation::schema() {
  static const record::Schema<Conversation> s{
      "Conversation",
      {field("id", &Conversation::id, refuse, refuse), field("title", &Conversation::title, refuse, refuse),
       field("route", &Conversation::route, refuse, refuse),
       field("workspaceId", &Conversation::workspace_id, nothing, nothing),
       field("workspaceName", &Conversation::workspace_name, refuse, refuse),
       field("messages", &Conversation::messages, refuse, refuse),
       field("updatedAt", &Conversation::updated_at, refuse, refuse),
       field("owner", &Conversation::owner, refuse, refuse)}};
  return s;
}

const record::Schema<Account>& Account::schema() {
  static const record::Schema<Account> s{"Account",
                                         {field("token", &Account::token, refuse, refuse),
                                          field("user_id", &Account::user_id, refuse, refuse),
                                          field("email", &Account::email, refuse, refuse)}};
  return s;
}

std::optional<std::string> encode_compact(const ordered_json& value) {
  try {
    // No indentation, and non-ASCII text is kept unescaped. The strict handler throws on invalid
    // UTF-8 instead of altering the text, and the catch turns that into an empty result.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Steps over whole sequences, so a character is never cut: for "é1a" and n = 2 the end moves to
// byte 2, then 3, giving "é1". A shorter text comes back whole.
std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t end = 0, count = 0;
  while (end < text.size() && count < n) {
    end += next_utf8_sequence(text.substr(end)).length;
    ++count;
  }
  return std::string(text.substr(0, end));
}

// User id "42" gives "helmsman:42". Conversations store this text and are matched by equality, so
// another format would hide the existing ones.
std::string helmsman_owner(const Account& account) { return std::string(kOwnerHelmsmanPrefix) + account.user_id; }

}  // namespace buildloft::assistant
