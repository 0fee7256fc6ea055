#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/protect.h"

namespace vesk::app {

inline constexpr const char* kGeminiKeyVariable = "GEMINI_API_KEY";
inline constexpr const char* kOpenAiKeyVariable = "OPENAI_API_KEY";

struct StoredKeys {
    bool gemini = false;
    bool openai = false;
};

// The protected key store "secrets.bin": a compact JSON object (variable name to key, names in byte order)
// protected for the current user, never written in clear. No key stored means no file.
class KeyStore {
  public:
    using Keys = std::map<std::string, std::string>;

    // The store in the folder "Falandro" of the user's data folder; a store without a file when no such
    // folder can be determined.
    static KeyStore for_user();
    explicit KeyStore(std::optional<std::filesystem::path> file, platform::ProtectOptions protection = {});

    // The stored keys; empty when the file is missing, unreadable, cannot be unprotected or is not a JSON
    // object of strings.
    Keys read() const;

    // Start-up: every stored key that is not blank wins over the environment's and the `.env`'s for the
    // run (the environment itself never changes).
    void load_into_key_source() const;

    // A key given replaces the stored one (trimmed; blank removes it), a key not given stays. The keys
    // stored afterwards reach the run's key source (not the environment, which no longer changes).
    std::expected<void, std::string> set_keys(const std::optional<std::string>& gemini,
                                              const std::optional<std::string>& openai) const;
    // Deletes the store and removes both keys from the run's key source, whatever their origin.
    std::expected<void, std::string> clear_keys() const;
    StoredKeys stored() const;

    const std::optional<std::filesystem::path>& file() const { return file_; }

  private:
    std::expected<void, std::string> write(const Keys& keys) const;

    std::optional<std::filesystem::path> file_;
    platform::ProtectOptions protection_;
};

// The JSON text of the store: compact, names in byte order. Parsing accepts any JSON object of string
// members, followed only by white space; anything else is nothing.
std::string render_keys(const KeyStore::Keys& keys);
std::optional<KeyStore::Keys> parse_keys(std::string_view text);

}  // namespace vesk::app
