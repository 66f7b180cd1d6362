/*
 * Keeps named secrets in the desktop's Secret Service through libsecret, and puts the
 * application's limits and fixed error texts in front of it. The read and write functions at the
 * end check names and secrets first, then call the backend, then turn its detailed error into a
 * general text. Each backend operation gets the service proxy anew and searches by service and
 * entry name. Finding nothing counts as absence only once the default collection is known to be
 * unlocked.
 */
#include "core/vault.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <utility>

#include "core/utf8.hpp"

namespace buildloft {

// Counts without converting: a code point from U+10000 up needs a surrogate pair, so it adds 2.
// The nullopt for invalid input also makes this the validity check for names and secrets.
std::optional<std::size_t> utf16_units(std::string_view s) {
  std::size_t units = 0;
  while (!s.empty()) {
    const Utf8Sequence seq = next_utf8_sequence(s);
    if (seq.kind != Utf8Sequence::Kind::Valid) return std::nullopt;
    units += seq.code_point >= 0x10000 ? 2 : 1;
    s.remove_prefix(seq.length);
  }
  return units;
}

// ---------------------------------------------------------------------------
// libsecret

namespace {

const SecretSchema kSchema = {
    "io.quorlenix.buildloft.Secret",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};
// Searches leave out the schema name: a collection loaded locked (GNOME Keyring
// at log-in) matches its items by "service" and "entry" but not by the name.
const SecretSchema kSearchSchema = {
    "io.quorlenix.buildloft.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

// Owns the error a GLib call may set and frees it on every return path. GLib expects the pointer
// to be null when a call starts, so use a fresh box for each call that can fail.
struct GErrorBox {
  GError* error = nullptr;
  ~GErrorBox() { g_clear_error(&error); }
  GError** out() { return &error; }
  std::string text(std::string_view what) const {
    return error ? fmt::format("{}: {}", what, error->message) : std::string(what);
  }
};

template <class T>
struct GObjectRef {
  // Takes over a reference the caller already holds, without adding one, and drops it on
  // destruction. Moving empties the source, so the reference is released once.
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(GObjectRef&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
  GObjectRef& operator=(GObjectRef&&) = delete;
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
};

struct ItemList {
  // Owns both the list nodes and one reference to each item; a null list is simply empty.
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& entry)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
    g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("entry"), g_strdup(entry.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// The shared Secret Service proxy of the session bus, with a session for
// secret transfer.
Result<GObjectRef<SecretService>> connect() {
  GErrorBox err;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
  // The fixed prefix is a contract: secret_service_not_running looks for it at the start, and the
  // vault functions then choose the text telling the user to start a service.
  if (!s) return fail(std::string(kSecretServiceNotRunning) + ": " + err.text("Secret Service unreachable"));
  return GObjectRef<SecretService>(s);
}

// Every item of the entry, locked ones included (a search never unlocks).
Result<GList*> search(SecretService* service, const std::string& service_name, std::string_view entry,
                      bool load_secrets) {
  Attributes attributes(service_name, std::string(entry));
  GErrorBox err;
  // Without this flag a search returns only one match, and clear would miss further copies of the
  // entry.
  int flags = SECRET_SEARCH_ALL;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GList* items = secret_service_search_sync(service, &kSearchSchema, attributes.table, static_cast<SecretSearchFlags>(flags),
                                            nullptr, err.out());
  // Failure is read from the error, not from the list, because a null list is also the normal
  // result of a search without matches.
  if (err.error) {
    g_list_free_full(items, g_object_unref);
    return fail(err.text("Secret Service search failed"));
  }
  // The caller owns the list and must put it into an ItemList at once.
  return items;
}

// The default collection, where entries are stored, when it is unlocked. A
// locked collection may hide its items from searches, so finding nothing
// there tells absent from locked only when this succeeds.
Result<GObjectRef<SecretCollection>> unlocked_default_collection(SecretService* service) {
  GErrorBox err;
  GObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out()));
  // The error comes first: a null collection without an error means that no default collection is
  // set up, which gets its own message.
  if (err.error) return fail(err.text("the default collection could not be read"));
  if (!collection) return fail("there is no default collection");
  if (secret_collection_get_locked(collection.get())) return fail("the default collection is locked");
  return collection;
}

}  // namespace

LibsecretBackend::LibsecretBackend(std::string service) : service_(std::move(service)) {}

Result<std::optional<std::string>> LibsecretBackend::lookup(std::string_view entry) {
  auto service = connect();
  if (!service) return fail(service.error());
  auto found = search(service->get(), service_, entry, true);
  if (!found) return fail(found.error());
  ItemList items{*found};
  // A locked match is only remembered, so an unlocked copy later in the list can still answer. The
  // first unlocked item decides the result.
  bool locked = false;
  for (GList* l = items.list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return fail("the item's secret could not be loaded");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length is passed on so that NUL bytes survive. The copy must be made before the value is
    // released, since the bytes belong to it.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }
  // A locked match proves that the entry exists, so it must not be reported as absent.
  if (locked) return fail("the item is locked");
  if (auto collection = unlocked_default_collection(service->get()); !collection) return fail(collection.error());
  return std::optional<std::string>();
}

Status LibsecretBackend::store(std::string_view entry, std::string_view secret) {
  auto service = connect();
  if (!service) return fail(service.error());
  // Storing into a locked or missing default collection would prompt; refuse instead.
  auto collection = unlocked_default_collection(service->get());
  if (!collection) return fail(collection.error());

  GErrorBox err;
  Attributes attributes(service_, std::string(entry));
  const std::string label = fmt::format("Quorlenix Buildloft: {} ({})", entry, service_);
  // The size is given explicitly because a string_view need not end in a NUL.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // Replacing makes a second store under the same attributes update the item and not add another
  // one beside it.
  GObjectRef<SecretItem> item(secret_item_create_sync(collection->get(), &kSchema, attributes.table, label.c_str(), value,
                                                      SECRET_ITEM_CREATE_REPLACE, nullptr, err.out()));
  // Released before the result is checked, so success and failure both free it.
  secret_value_unref(value);
  if (!item) return fail(err.text("the item could not be stored"));
  return {};
}

Result<SecretBackend::Cleared> LibsecretBackend::clear(std::string_view entry) {
  auto service = connect();
  if (!service) return fail(service.error());
  // Secrets are not loaded here, as deleting needs only the items.
  auto found = search(service->get(), service_, entry, false);
  if (!found) return fail(found.error());
  ItemList items{*found};
  if (!items.list) {
    if (auto collection = unlocked_default_collection(service->get()); !collection) return fail(collection.error());
    return Cleared::NotFound;
  }
  // Nothing is deleted unless every copy can be.
  for (GList* l = items.list; l; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return fail("the item is locked");
  for (GList* l = items.list; l; l = l->next) {
    GErrorBox err;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, err.out()))
      return fail(err.text("the item could not be deleted"));
  }
  return Cleared::Removed;
}

// ---------------------------------------------------------------------------
// The vault's rules

namespace {

// Names the store cannot hold are refused before it is touched: too long, or
// not representable as an attribute (a NUL byte, invalid UTF-8).
bool entry_name_usable(std::string_view entry) {
  // The cheap length test runs first, so overlong names are never scanned.
  return entry.size() <= kVaultMaxEntryBytes && entry.find('\0') == std::string_view::npos &&
         utf16_units(entry).has_value();
}

// Reduces the backend's description to one of two fixed texts; the detailed cause goes no further
// than this.
Status update_failure(std::string_view backend_error) {
  return fail(std::string(secret_service_not_running(backend_error) ? kVaultNotRunning : kVaultUpdateFailed));
}

}  // namespace

Result<std::optional<std::string>> read_vault_secret(SecretVault& vault, std::string_view entry) {
  if (!entry_name_usable(entry)) return fail(std::string(kVaultUnavailable));
  auto found = vault.backend().lookup(entry);
  // The detailed cause is dropped here as well; only a service that is not running is told apart
  // from other read failures.
  if (!found) return fail(std::string(secret_service_not_running(found.error()) ? kVaultNotRunning : kVaultReadFailed));
  // A stored secret that is not text cannot be handed out.
  if (*found && !utf16_units(**found)) return fail(std::string(kVaultReadFailed));
  return found;
}

Status write_vault_secret(SecretVault& vault, std::string_view entry, std::optional<std::string_view> secret) {
  if (!entry_name_usable(entry)) return fail(std::string(kVaultUnavailable));
  // Presence decides, not content: an empty secret has 0 units and is stored, while only a missing
  // one deletes the entry.
  if (secret) {
    const auto units = utf16_units(*secret);
    // The limit counts UTF-16 units, not bytes or characters: 640 characters outside the basic
    // plane make exactly 1280 and pass, and one more is refused before the backend is called.
    if (!units || *units > kVaultMaxSecretUnits) return fail(std::string(kVaultUpdateFailed));
    if (auto stored = vault.backend().store(entry, *secret); !stored) return update_failure(stored.error());
    return {};
  }
  // Removed and NotFound are both successes, so which of them came back is not passed on.
  if (auto cleared = vault.backend().clear(entry); !cleared) return update_failure(cleared.error());
  return {};
}

}  // namespace buildloft
