#include "platform/protect.h"

#include <map>

#include "common/guarded.h"
#include "platform/linux/sealed_box.h"
#include "platform/linux/secret_service_key.h"

namespace vesk::platform {
namespace {

// Keys already fetched, by item name. The key never changes while the item exists, and asking the service
// for every file would open a D-Bus connection per read.
Guarded<std::map<std::string, SealKey>>& cached_keys() {
    static Guarded<std::map<std::string, SealKey>> keys;
    return keys;
}

std::optional<SealKey> cached(const std::string& name) {
    const auto keys = cached_keys().lock();
    const auto it = keys->find(name);
    if (it == keys->end()) {
        return std::nullopt;
    }
    return it->second;
}

void remember(const std::string& name, const SealKey& key) {
    (*cached_keys().lock())[name] = key;
}

}  // namespace

std::expected<std::string, std::string> protect(std::string_view plain, const ProtectOptions& options) {
    auto key = cached(options.key_name);
    if (!key) {
        auto fetched = linux_backend::get_or_create_secret_service_key(options.key_name);
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        remember(options.key_name, *fetched);
        key = *fetched;
    }
    auto sealed = seal(plain, *key);
    if (!sealed) {
        return std::unexpected(std::string("falha do OpenSSL ao cifrar"));
    }
    return std::move(*sealed);
}

std::optional<std::string> unprotect(std::string_view data, const ProtectOptions& options) {
    auto key = cached(options.key_name);
    if (!key) {
        auto found = linux_backend::lookup_secret_service_key(options.key_name);
        if (!found || !*found) {
            return std::nullopt;
        }
        remember(options.key_name, **found);
        key = **found;
    }
    return open_sealed(data, *key);
}

}  // namespace vesk::platform
