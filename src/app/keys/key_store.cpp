/*
 * Keeps the API keys as a JSON object in one protected file and passes them on to key_source,
 * where the run reads them. Changes go to the file first and to key_source after, so a write that
 * reports an error leaves the run's keys as they were. Without a data folder, reading gives no
 * keys and changing them is an error.
 */
#include "app/keys/key_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/keys/key_source.h"
#include "app/keys/protected_file.h"
#include "app/program_folders.h"
#include "audio/platform_words.h"
#include "common/text.h"

namespace vesk::app {
namespace {

std::string data_folder_missing() {
    return fmt::format("{} indisponível", audio::platform_words::kUserDataFolder);
}

bool blank(std::string_view value) {
    return text::trim(value).empty();
}

}  // namespace

std::string render_keys(const KeyStore::Keys& keys) {
    // Starting from an explicit object makes an empty set render as `{}` instead of `null`.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : keys) {
        object[name] = value;
    }
    // nlohmann keeps object members in std::map order: ascending bytes.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<KeyStore::Keys> parse_keys(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, malformed text comes back as a discarded value, which is checked
    // here.
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    KeyStore::Keys keys;
    for (const auto& [name, value] : parsed.items()) {
        // One member that is not a string rejects the whole text: `{"A":"x","B":1}` gives nullopt,
        // not just A.
        if (!value.is_string()) {
            return std::nullopt;
        }
        keys[name] = value.get<std::string>();
    }
    return keys;
}

KeyStore KeyStore::for_user() {
    if (auto folder = roaming_program_folder()) {
        return KeyStore(*folder / "secrets.bin");
    }
    return KeyStore(std::nullopt);
}

KeyStore::KeyStore(std::optional<std::filesystem::path> file, platform::ProtectOptions protection)
    : file_(std::move(file)), protection_(std::move(protection)) {}

// A missing folder, a failed read and text that parse_keys rejects all come back as an empty set.
KeyStore::Keys KeyStore::read() const {
    if (!file_) {
        return {};
    }
    const auto plain = read_protected(*file_, protection_);
    if (!plain) {
        return {};
    }
    return parse_keys(*plain).value_or(Keys{});
}

void KeyStore::load_into_key_source() const {
    std::error_code ec;
    if (!file_ || !std::filesystem::exists(*file_, ec)) {
        return;  // nothing stored: the Secret Service is not even asked
    }
    for (const auto& [name, value] : read()) {
        // An entry in key_source wins over the environment, so a blank one would hide a key set
        // there.
        if (!blank(value)) {
            key_source::set(name, value);
        }
    }
}

// Needs file_ to hold a path, which both callers check first. An empty set removes the file
// instead of storing an empty object.
std::expected<void, std::string> KeyStore::write(const Keys& keys) const {
    if (keys.empty()) {
        std::error_code ec;
        std::filesystem::remove(*file_, ec);
        return {};
    }
    return write_protected(*file_, render_keys(keys), protection_);
}

std::expected<void, std::string> KeyStore::set_keys(const std::optional<std::string>& gemini,
                                                    const std::optional<std::string>& openai) const {
    if (!file_) {
        return std::unexpected(data_folder_missing());
    }
    Keys keys = read();
    const std::pair<const char*, const std::optional<std::string>*> given[] = {{kGeminiKeyVariable, &gemini},
                                                                               {kOpenAiKeyVariable, &openai}};
    for (const auto& [name, value] : given) {
        // An absent argument leaves that key as stored, while a blank one erases it. A value such
        // as "  abc " is stored as "abc".
        if (!*value) {
            continue;
        }
        const auto trimmed = text::trim(**value);
        if (trimmed.empty()) {
            keys.erase(name);
        } else {
            keys[name] = std::string(trimmed);
        }
    }
    if (auto written = write(keys); !written) {
        return written;
    }
    // Goes over the whole merged set, so a stored key that was not given in this call is put into
    // key_source too.
    for (const auto& [name, value] : keys) {
        if (!blank(value)) {
            key_source::set(name, value);
        }
    }
    return {};
}

std::expected<void, std::string> KeyStore::clear_keys() const {
    if (!file_) {
        return std::unexpected(data_folder_missing());
    }
    if (auto written = write({}); !written) {
        return written;
    }
    // Removing marks the names as absent, so a key in the environment stops counting as well.
    key_source::remove(kGeminiKeyVariable);
    key_source::remove(kOpenAiKeyVariable);
    return {};
}

StoredKeys KeyStore::stored() const {
    // Reports what the file holds; a key that comes only from the environment does not count as
    // stored.
    const Keys keys = read();
    return StoredKeys{keys.contains(kGeminiKeyVariable), keys.contains(kOpenAiKeyVariable)};
}

}  // namespace vesk::app
