/*
 * Translates between the settings page and the program. Incoming JSON texts become typed requests:
 * the parser's exceptions are caught at the entry point, the "cmd" member picks the request type,
 * and each needed member is checked for presence and type before use. In the other direction,
 * start-up data and answers become JavaScript statements, with free text passed through the JSON
 * writer so it stays inside its string literal. The page's HTML is assembled here too, by filling
 * placeholders in an embedded asset.
 */
#include "app/settings/settings_page.h"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ui/web_assets.h"
#include "audio/platform_words.h"
#include "common/base64.h"
#include "common/text.h"

#ifndef FALANDRO_VERSION
#error "FALANDRO_VERSION comes from the project's version"
#endif

namespace vesk::app {

namespace {

using Json = nlohmann::ordered_json;

// Writes compact JSON on one line and keeps non-ASCII letters as they are. Invalid UTF-8, which an
// error text or device name may contain, becomes the replacement character; the library's default
// would throw instead.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Adds the quotes and escapes: say "hi" becomes "say \"hi\"", so the text can't end the string
// early inside a script.
std::string literal(std::string_view text) {
    return dump(Json(std::string(text)));
}

std::string invalid(std::string_view why) {
    return fmt::format("pedido inválido da tela: {}", why);
}

// The reader's message without the library's bracketed code, and without the text it
// last read: that fragment can be a key the page was sending, and this message is logged.
std::string reader_message(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
    }
    if (const auto fragment = what.find("; last read:"); fragment != std::string_view::npos) {
        what = what.substr(0, fragment);
    }
    return std::string(what);
}

// Used just for the list in the "unknown variant" error. The dispatch in read_request() doesn't
// consult it, so a new command must be added in both places.
constexpr std::array<std::string_view, 8> kCommands = {"save",           "login",    "logout", "updatecheck",
                                                       "updatedownload", "openlink", "keys",   "close"};

// Members of a request object, each checked for presence and type.
class Members {
  public:
    explicit Members(const Json& object) : object_(object) {}

    // Has three results: an error for a missing required member, a null pointer for a missing
    // optional one, and otherwise a pointer into the object. With required set, a success is never
    // null, which text() and flag() rely on when they dereference it.
    std::expected<const Json*, std::string> find(std::string_view name, bool required) const {
        const auto it = object_.find(name);
        if (it == object_.end()) {
            if (required) {
                return std::unexpected(fmt::format("missing field `{}`", name));
            }
            return nullptr;
        }
        return &*it;
    }

    std::expected<std::string, std::string> text(std::string_view name) const {
        auto found = find(name, true);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (!(*found)->is_string()) {
            return std::unexpected(wrong_type(**found, "a string"));
        }
        return (*found)->get<std::string>();
    }

    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view name) const {
        auto found = find(name, false);
        if (!found) {
            return std::unexpected(found.error());
        }
        // An explicit null reads as absent, as an optional member would.
        if (*found == nullptr || (*found)->is_null()) {
            return std::optional<std::string>();
        }
        if (!(*found)->is_string()) {
            return std::unexpected(wrong_type(**found, "a string"));
        }
        return std::optional<std::string>((*found)->get<std::string>());
    }

    std::expected<bool, std::string> flag(std::string_view name) const {
        auto found = find(name, true);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (!(*found)->is_boolean()) {
            return std::unexpected(wrong_type(**found, "a boolean"));
        }
        return (*found)->get<bool>();
    }

  private:
    static std::string wrong_type(const Json& value, std::string_view expected) {
        return fmt::format("invalid type: {}, expected {}", describe_json_for_error(value), expected);
    }

    // Held by reference, so the JSON object must outlive this reader and the pointers find()
    // returns.
    const Json& object_;
};

// Members are read in a fixed order and the first problem ends the reading, so an error names one
// fault even if there are several. Extra members beside the expected ones are ignored.
std::expected<SettingsRequest::Payload, std::string> read_request(const Json& j) {
    if (!j.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum Request",
                                           describe_json_for_error(j)));
    }
    const Members m(j);
    auto cmd = m.text("cmd");
    if (!cmd) {
        return std::unexpected(cmd.error());
    }
    if (*cmd == "save") {
        auto config_member = m.find("config", true);
        if (!config_member) {
            return std::unexpected(config_member.error());
        }
        // The configuration is checked before the restart flag, so a bad value in it is reported
        // first.
        auto config = config_from_json(**config_member);
        if (!config) {
            return std::unexpected(config.error());
        }
        auto restart = m.flag("restart");
        if (!restart) {
            return std::unexpected(restart.error());
        }
        return SettingsRequest::Save{std::move(*config), *restart};
    }
    if (*cmd == "login") {
        return SettingsRequest::Login{};
    }
    if (*cmd == "logout") {
        return SettingsRequest::Logout{};
    }
    if (*cmd == "updatecheck") {
        return SettingsRequest::UpdateCheck{};
    }
    if (*cmd == "updatedownload") {
        SettingsRequest::UpdateDownload download;
        // Pairs each JSON name with the field it fills, so all three share one check. All are
        // required, and a missing one rejects the whole request.
        for (auto [name, field] : {std::pair{"url", &SettingsRequest::UpdateDownload::url},
                                   std::pair{"sha256", &SettingsRequest::UpdateDownload::sha256},
                                   std::pair{"version", &SettingsRequest::UpdateDownload::version}}) {
            auto value = m.text(name);
            if (!value) {
                return std::unexpected(value.error());
            }
            download.*field = std::move(*value);
        }
        return download;
    }
    if (*cmd == "openlink") {
        auto url = m.text("url");
        if (!url) {
            return std::unexpected(url.error());
        }
        return SettingsRequest::OpenLink{std::move(*url)};
    }
    if (*cmd == "keys") {
        auto clear = m.flag("clear");
        if (!clear) {
            return std::unexpected(clear.error());
        }
        // An absent or null key gives an empty optional, while "" gives an optional holding an
        // empty string, so the receiver can tell the two apart.
        auto gemini = m.optional_text("gemini");
        if (!gemini) {
            return std::unexpected(gemini.error());
        }
        auto openai = m.optional_text("openai");
        if (!openai) {
            return std::unexpected(openai.error());
        }
        return SettingsRequest::Keys{*clear, std::move(*gemini), std::move(*openai)};
    }
    if (*cmd == "close") {
        return SettingsRequest::Close{};
    }
    // Joins the names as `save`, `login` and so on; the separator is skipped while the text is
    // still empty.
    std::string expected;
    for (std::string_view c : kCommands) {
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", c);
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *cmd, expected));
}

}  // namespace

std::expected<SettingsRequest, std::string> parse_settings_request(std::string_view text) {
    Json j;
    try {
        // Only this call is expected to throw on bad text; later checks return their errors as
        // values. For example, {} parses but then gives "pedido inválido da tela: missing field
        // `cmd`".
        j = Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(invalid(reader_message(e)));
    }
    auto payload = read_request(j);
    if (!payload) {
        return std::unexpected(invalid(payload.error()));
    }
    return SettingsRequest{std::move(*payload)};
}

std::string_view program_version() {
    return FALANDRO_VERSION;
}

std::string settings_init_script(const SettingsPageInputs& inputs) {
    Json vesk;
    vesk["config"] = config_to_json(inputs.config);
    vesk["capture"] = inputs.capture;
    vesk["playback"] = inputs.playback;
    // The nested pairs become a JSON object with two booleans, so the page learns which keys exist
    // but not their text.
    vesk["keys"] = {{"gemini", inputs.gemini_key_stored}, {"openai", inputs.openai_key_stored}};
    vesk["version"] = std::string(program_version());
    return "window.VESK = " + dump(vesk) + ";";
}

std::string logo_data_url() {
    return "data:image/png;base64," + base64::encode(web_assets::logo_png());
}

std::string settings_page_html(const audio::platform_words::Words& words) {
    // Works on a copy, since the placeholders are replaced in place.
    std::string page(web_assets::settings_html());
    // The logo goes in as a data URL, so the page needs no separate request for the image.
    text::replace_all(page, "{{FALANDRO_LOGO}}", logo_data_url());
    text::replace_all(page, "{{SYSTEM_OF}}", words.system_of);
    text::replace_all(page, "{{CALL_PROGRAMS}}", words.call_programs_example);
    return page;
}

std::string settings_web_view_error(std::string_view detail) {
    return fmt::format("não deu para abrir a tela ({}): {}", audio::platform_words::kWebView, detail);
}

namespace settings_script {

std::string status(bool ok, std::string_view text) {
    // fmt prints a bool as true or false, which JavaScript reads directly: status(true, "ok")
    // gives window.veskStatus(true, "ok");
    return fmt::format("window.veskStatus({}, {});", ok, literal(text));
}

std::string account(std::string_view text) {
    return fmt::format("window.veskAccount({});", literal(text));
}

std::string keys(bool gemini_stored, bool openai_stored) {
    Json j;
    j["gemini"] = gemini_stored;
    j["openai"] = openai_stored;
    return fmt::format("window.veskKeys({});", dump(j));
}

// Sends the whole offer, including the address and hash, although the controller downloads from
// its own copy.
std::string update_available(const UpdateOffer& offer) {
    Json j;
    j["state"] = "available";
    j["version"] = offer.version;
    j["notes_url"] = offer.notes_url;
    j["download_url"] = offer.download_url;
    j["sha256"] = offer.sha256;
    return fmt::format("window.veskUpdate({});", dump(j));
}

std::string update_current() {
    // No formatting is done here, so the braces are single; the error script below doubles them
    // because fmt reads a single brace as a placeholder.
    return "window.veskUpdate({state:'current'});";
}

std::string update_error(std::string_view message) {
    return fmt::format("window.veskUpdate({{state:'error',message:{}}});", literal(message));
}

std::string progress(double percent) {
    // A number the page can read even when the job reports nonsense.
    return fmt::format("window.veskProgress({});", std::isfinite(percent) ? dump(Json(percent)) : "0");
}

}  // namespace settings_script

}  // namespace vesk::app
