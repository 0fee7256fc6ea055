/*
 * Keeps the protection key in the user's Secret Service as base64 text, since libsecret's password
 * calls take strings and not raw bytes. Both public functions hold one mutex and read through
 * lookup_locked. The creating one looks first, stores fresh random bytes when it finds no usable
 * key, then reads the item back and returns what the service holds.
 */
#include "platform/linux/secret_service_key.h"

#include <libsecret/secret.h>

#include <cstring>

#include "common/base64.h"
#include "common/mutex.h"
#include "common/secure_random.h"

namespace vesk::platform::linux_backend {
namespace {

// Built once, on first use, and static so that the pointer stays valid. The entry with a null name
// ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema kSchema = [] {
        SecretSchema s{};
        s.name = "io.falandro.ProtectionKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &kSchema;
}

// libsecret's synchronous calls each run their own main loop; one at a time keeps two jobs from racing to
// create the item.
Mutex service_mutex;

std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "erro desconhecido";
    g_clear_error(&error);
    return text;
}

// Text that is not base64, or that decodes to a length other than a SealKey's, gives nothing.
// Callers see that the same way as a missing item.
std::optional<SealKey> decode_key(const gchar* stored) {
    auto raw = base64::decode(stored);
    if (!raw || raw->size() != SealKey{}.size()) {
        return std::nullopt;
    }
    SealKey key{};
    std::memcpy(key.data(), raw->data(), key.size());
    return key;
}

// The outer result tells whether the service could be asked, the inner one whether it had a key.
// The caller holds the lock, which lets get_or_create_secret_service_key read twice under a single
// one.
std::expected<std::optional<SealKey>, std::string> lookup_locked(const std::string& name)
    VESK_REQUIRES(service_mutex) {
    GError* error = nullptr;
    gchar* stored =
        secret_password_lookup_sync(schema(), nullptr, &error, "name", name.c_str(), static_cast<char*>(nullptr));
    // Checked before the null test, because a null password without an error simply means that no
    // item matched.
    if (error != nullptr) {
        return std::unexpected(take_message(error));
    }
    if (stored == nullptr) {
        return std::optional<SealKey>{};
    }
    auto key = decode_key(stored);
    secret_password_free(stored);
    return key;
}

}  // namespace

std::expected<std::optional<SealKey>, std::string> lookup_secret_service_key(const std::string& name) {
    const MutexLock lock(service_mutex);
    return lookup_locked(name);
}

std::expected<SealKey, std::string> get_or_create_secret_service_key(const std::string& name) {
    // Held across the lookup, the store and the second lookup, so two threads cannot both find
    // nothing and each store a key.
    const MutexLock lock(service_mutex);
    auto found = lookup_locked(name);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (*found) {
        return **found;
    }
    const auto random = secure_random_bytes(SealKey{}.size());
    std::string encoded = base64::encode(std::span<const std::uint8_t>(random));
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Falandro: chave que protege as chaves de API e a sessão",
                                   encoded.c_str(), nullptr, &error, "name", name.c_str(), static_cast<char*>(nullptr));
    std::fill(encoded.begin(), encoded.end(), '\0');
    if (error != nullptr || !stored) {
        return std::unexpected(take_message(error));
    }
    // Another process may have stored its own key at the same moment: use whichever the service kept.
    auto kept = lookup_locked(name);
    if (!kept) {
        return std::unexpected(kept.error());
    }
    // An error, and not a return of the key just made: data sealed with a key the service does not
    // hold could not be opened in a later run.
    if (!*kept) {
        return std::unexpected(std::string("o item guardado não pôde ser lido de volta"));
    }
    return **kept;
}

}  // namespace vesk::platform::linux_backend
