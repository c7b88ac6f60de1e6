// The credential store over the Secret Service (libsecret): one item per service
// and account in the default collection.
//
// The store never prompts: a locked or missing default collection is a store error,
// as is every failed call, so that "absent" always means the service answered that
// there is no such item.
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include "platform/credential_store.hpp"

namespace tarvend::platform {
namespace {

const SecretSchema kCredentialSchema = {
    "local.morvik.desktop.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Owning handles for the GLib objects of one call.
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  explicit GObjectRef(T* p = nullptr) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  CredentialStoreError take(const char* what) const {
    return CredentialStoreError{std::string(what) + (error != nullptr ? std::string(": ") + error->message : "")};
  }
};

struct ItemListRelease {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListRelease>;

struct AttributeTable {
  GHashTable* table;
  AttributeTable(const std::string& service, const std::string& account)
      : table(secret_attributes_build(&kCredentialSchema, "service", service.c_str(), "account", account.c_str(),
                                      nullptr)) {}
  ~AttributeTable() { g_hash_table_unref(table); }
};

// A copy of the bytes libsecret handed over; its own buffer is zeroed before the
// value is released (this process holds the only reference).
secret::SecretBytes take_secret_value(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  secret::SecretBytes out(std::string_view(data, length));
  secret::secure_zero(const_cast<gchar*>(data), length);
  secret_value_unref(value);
  return out;
}

// Our own copy of the bytes to store, zeroed when libsecret lets go of it. The
// length sits in front of the bytes, where the release function finds it.
void zero_and_free_secret_payload(gpointer payload) {
  char* block = static_cast<char*>(payload) - sizeof(std::size_t);
  std::size_t length = 0;
  std::memcpy(&length, block, sizeof length);
  secret::secure_zero(block, sizeof length + length + 1);
  g_free(block);
}

SecretValue* secret_value_from(std::string_view bytes) {
  const std::size_t length = bytes.size();
  auto* block = static_cast<char*>(g_malloc(sizeof length + length + 1));
  std::memcpy(block, &length, sizeof length);
  char* payload = block + sizeof length;
  if (length != 0) std::memcpy(payload, bytes.data(), length);
  payload[length] = '\0';
  return secret_value_new_full(payload, static_cast<gssize>(length), "text/plain", &zero_and_free_secret_payload);
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  CredentialRead read() override {
    auto found = search(static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<secret::SecretBytes>();
    auto* item = static_cast<SecretItem*>(found->get()->data);
    if (secret_item_get_locked(item)) return std::unexpected(CredentialStoreError{"item is locked"});
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return std::unexpected(CredentialStoreError{"item secret was not loaded"});
    return std::optional<secret::SecretBytes>(take_secret_value(value));
  }

  CredentialWrite write(std::string_view bytes) override {
    auto collection = open_collection();
    if (!collection) return std::unexpected(collection.error());
    GObjectRef<SecretCollection> owned(*collection);
    AttributeTable attributes(service_, account_);
    SecretValue* value = secret_value_from(bytes);
    GErrorHolder error;
    GObjectRef<SecretItem> item(secret_item_create_sync(owned.ptr, &kCredentialSchema, attributes.table,
                                                        account_.c_str(), value, SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                        &error.error));
    secret_value_unref(value);
    if (error.error != nullptr || item.ptr == nullptr) return std::unexpected(error.take("store failed"));
    return {};
  }

  CredentialWrite remove() override {
    auto found = search(SECRET_SEARCH_ALL);
    if (!found) return std::unexpected(found.error());
    for (GList* it = found->get(); it != nullptr; it = it->next) {
      GErrorHolder delete_error;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(it->data), nullptr, &delete_error.error)) {
        return std::unexpected(delete_error.take("delete failed"));
      }
    }
    return {};
  }

 private:
  // The default collection, unlocked; anything else is a store error.
  std::expected<SecretCollection*, CredentialStoreError> open_collection() const {
    GErrorHolder error;
    GObjectRef<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error));
    if (service.ptr == nullptr || error.error != nullptr) return std::unexpected(error.take("no Secret Service"));
    GErrorHolder alias_error;
    SecretCollection* collection = secret_collection_for_alias_sync(service.ptr, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &alias_error.error);
    if (alias_error.error != nullptr) {
      if (collection != nullptr) g_object_unref(collection);
      return std::unexpected(alias_error.take("default collection unreadable"));
    }
    if (collection == nullptr) return std::unexpected(CredentialStoreError{"no default collection"});
    if (secret_collection_get_locked(collection)) {
      g_object_unref(collection);
      return std::unexpected(CredentialStoreError{"default collection is locked"});
    }
    return collection;
  }

  // The items of this service and account in the default collection (empty when
  // there is none).
  std::expected<ItemList, CredentialStoreError> search(SecretSearchFlags flags) const {
    auto collection = open_collection();
    if (!collection) return std::unexpected(collection.error());
    GObjectRef<SecretCollection> owned(*collection);
    AttributeTable attributes(service_, account_);
    GErrorHolder error;
    ItemList found(
        secret_collection_search_sync(owned.ptr, &kCredentialSchema, attributes.table, flags, nullptr, &error.error));
    if (error.error != nullptr) return std::unexpected(error.take("search failed"));
    return found;
  }

  std::string service_;
  std::string account_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::string service, std::string account) {
  return std::make_shared<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace tarvend::platform
