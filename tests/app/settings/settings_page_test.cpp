/*
 * Checks the text that passes between the settings and captions pages and the program, with no
 * window opened. Requests from the page go in as JSON and must come out as a typed payload or as
 * an exact error text. In the other direction, the scripts sent to a page are compared character
 * by character, since the page's JavaScript has to read them as they stand. The remaining tests
 * look at the finished HTML, the icon's pixels and where the captions window is placed. The tests
 * share no state, so they can run in any order.
 */
#include "app/settings/settings_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/captions/captions_page.h"
#include "app/ui/web_assets.h"
#include "common/base64.h"
#include "audio/platform_words.h"

namespace vesk::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(SettingsRequestParse, EveryCommandWithItsMembers) {
    auto save = parse_settings_request(
        R"({"cmd":"save","restart":true,"config":{"engine":"openai","engines":["openai","gemini"],"economy_tail_ms":700}})");
    ASSERT_TRUE(save) << save.error();
    // std::get throws if the payload holds another alternative, so this line also checks that
    // "save" chose the right type. The reference points into the parsed result, which must outlive
    // it.
    const auto& s = std::get<SettingsRequest::Save>(save->payload);
    EXPECT_TRUE(s.restart);
    EXPECT_EQ(s.config.engine, "openai");
    EXPECT_EQ(s.config.engines, (std::vector<std::string>{"openai", "gemini"}));
    EXPECT_EQ(s.config.economy_tail_ms, 700U);
    EXPECT_EQ(s.config.output, "CABLE-A Input");  // keys left out take their defaults

    auto download = parse_settings_request(
        R"({"cmd":"updatedownload","url":"https://x/f.deb","sha256":"ab","version":"0.2.0"})");
    ASSERT_TRUE(download) << download.error();
    const auto& d = std::get<SettingsRequest::UpdateDownload>(download->payload);
    EXPECT_EQ(d.url, "https://x/f.deb");
    EXPECT_EQ(d.sha256, "ab");
    EXPECT_EQ(d.version, "0.2.0");

    auto keys = parse_settings_request(R"({"cmd":"keys","clear":false,"openai":"sk-1"})");
    ASSERT_TRUE(keys) << keys.error();
    const auto& k = std::get<SettingsRequest::Keys>(keys->payload);
    EXPECT_FALSE(k.clear);
    // A key the page didn't send stays nullopt rather than becoming an empty string, so "not sent"
    // can be told apart from a value that was sent.
    EXPECT_EQ(k.gemini, std::nullopt);
    EXPECT_EQ(k.openai, "sk-1");

    auto link = parse_settings_request(R"({"cmd":"openlink","url":"https://falandro.example/notas"})");
    ASSERT_TRUE(link);
    EXPECT_EQ(std::get<SettingsRequest::OpenLink>(link->payload).url, "https://falandro.example/notas");

    // These commands have no members to compare, so the test goes by the position of the
    // alternative in the payload variant. Reordering the variant's types breaks these numbers even
    // when parsing still works. The "close" case also shows that an unknown member is ignored, not
    // refused.
    for (const auto& [text, index] :
         std::vector<std::pair<std::string, std::size_t>>{{R"({"cmd":"login"})", 1},
                                                          {R"({"cmd":"logout"})", 2},
                                                          {R"({"cmd":"updatecheck"})", 3},
                                                          {R"({"cmd":"close","extra":1})", 7}}) {
        auto r = parse_settings_request(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->payload.index(), index) << text;
    }
}

TEST(SettingsRequestParse, InvalidRequestsSayWhatIsWrong) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Here the JSON itself is well formed and only its content is wrong, so the whole message is
    // fixed. A wrong kind of value gives "invalid type", while -5 for an unsigned setting is a
    // number of the right kind but out of range and gives "invalid value". Errors inside "config"
    // come back with the same prefix and don't name the setting.
    const std::vector<Case> cases = {
        {R"({"restart":false})", "pedido inválido da tela: missing field `cmd`"},
        {R"({"cmd":"salvar"})",
         "pedido inválido da tela: unknown variant `salvar`, expected one of `save`, `login`, `logout`, "
         "`updatecheck`, `updatedownload`, `openlink`, `keys`, `close`"},
        {R"({"cmd":3})", "pedido inválido da tela: invalid type: integer `3`, expected a string"},
        {R"(["save"])",
         "pedido inválido da tela: invalid type: sequence, expected internally tagged enum Request"},
        {R"({"cmd":"save","config":{}})", "pedido inválido da tela: missing field `restart`"},
        {R"({"cmd":"save","restart":false})", "pedido inválido da tela: missing field `config`"},
        {R"({"cmd":"save","restart":"sim","config":{}})",
         "pedido inválido da tela: invalid type: string \"sim\", expected a boolean"},
        {R"({"cmd":"save","restart":false,"config":{"economy":"sim"}})",
         "pedido inválido da tela: invalid type: string \"sim\", expected a boolean"},
        {R"({"cmd":"save","restart":false,"config":{"economy_tail_ms":-5}})",
         "pedido inválido da tela: invalid value: integer `-5`, expected u64"},
        {R"({"cmd":"keys"})", "pedido inválido da tela: missing field `clear`"},
        {R"({"cmd":"keys","clear":false,"gemini":5})",
         "pedido inválido da tela: invalid type: integer `5`, expected a string"},
        {R"({"cmd":"updatedownload","url":"u","version":"1"})",
         "pedido inválido da tela: missing field `sha256`"},
        {R"({"cmd":"openlink"})", "pedido inválido da tela: missing field `url`"},
    };
    for (const Case& c : cases) {
        auto r = parse_settings_request(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // These texts fail as JSON: cut short, not JSON at all, followed by extra text, or holding a
    // byte that isn't valid UTF-8. The exact wording is left open; the test only asks for the
    // prefix, some detail after it, and no trace of the JSON library's own exception tag.
    for (const std::string text : {"", "{", "not json", "{\"cmd\":\"close\"} x", "{\"cmd\":\"\xff\"}"}) {
        auto r = parse_settings_request(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().starts_with("pedido inválido da tela: ")) << r.error();
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
        EXPECT_GT(r.error().size(), std::string("pedido inválido da tela: ").size());
    }
    // A broken request carrying a key must not put the key into the logged error.
    for (const std::string text : {"{\"cmd\":\"keys\",\"clear\":false,\"openai\":\"sk-proj-SECRET1234\x01\"}",
                                   "{\"cmd\":\"keys\",\"clear\":false,\"openai\":\"sk-proj-SECRET1234",
                                   "{\"cmd\":\"keys\",\"clear\":false,\"openai\":sk-proj-SECRET1234}"}) {
        auto r = parse_settings_request(text);
        ASSERT_FALSE(r) << text;
        // The JSON library's parse errors quote the last text read, which here would be the key.
        // Searching for a piece from the middle of the key also catches a message that quotes only
        // part of it.
        EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    }
}

TEST(SettingsScripts, TextsGoInAsJsonStringLiterals) {
    EXPECT_EQ(settings_script::status(true, "Salvo. Vale depois de reiniciar o Falandro."),
              "window.veskStatus(true, \"Salvo. Vale depois de reiniciar o Falandro.\");");
    // The double quotes and the newline must be escaped or they would end the literal early. The
    // apostrophe can stay as it is, because the literal is delimited by double quotes.
    EXPECT_EQ(settings_script::status(false, "Não salvei: \"x\"\n'); alert(1); ('"),
              "window.veskStatus(false, \"Não salvei: \\\"x\\\"\\n'); alert(1); ('\");");
    EXPECT_EQ(settings_script::account("Conectado"), "window.veskAccount(\"Conectado\");");
    EXPECT_EQ(settings_script::keys(true, false), "window.veskKeys({\"gemini\":true,\"openai\":false});");
    EXPECT_EQ(settings_script::update_current(), "window.veskUpdate({state:'current'});");
    EXPECT_EQ(settings_script::update_error("tempo esgotado"),
              "window.veskUpdate({state:'error',message:\"tempo esgotado\"});");
    EXPECT_EQ(settings_script::update_available({"0.2.0", "https://n", "https://d", "abc"}),
              "window.veskUpdate({\"state\":\"available\",\"version\":\"0.2.0\",\"notes_url\":\"https://n\","
              "\"download_url\":\"https://d\",\"sha256\":\"abc\"});");
    EXPECT_EQ(settings_script::progress(42.5), "window.veskProgress(42.5);");
    // A whole number still goes out as a floating-point literal, so 100 becomes 100.0. NaN has no
    // JSON form and is sent as 0.
    EXPECT_EQ(settings_script::progress(100), "window.veskProgress(100.0);");
    EXPECT_EQ(settings_script::progress(std::nan("")), "window.veskProgress(0);");
}

TEST(SettingsInitScript, HoldsConfigDevicesKeysAndVersion) {
    SettingsPageInputs in;
    in.config.mic = "USB";
    in.capture = {"Microfone USB", "CABLE-B Output (Falandro)"};
    in.playback = {"Fone"};
    in.openai_key_stored = true;
    const std::string script = settings_init_script(in);
    const std::string prefix = "window.VESK = ";
    ASSERT_TRUE(script.starts_with(prefix)) << script;
    ASSERT_TRUE(script.ends_with(";"));
    // Cuts off the assignment in front and the one semicolon at the end, which leaves plain JSON
    // to parse.
    const Json vesk = Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
    std::vector<std::string> keys;
    for (const auto& [k, v] : vesk.items()) {
        keys.push_back(k);
    }
    // Json is ordered_json, so the names come in the order they were written. The default json
    // type would sort them and put "capture" first.
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "capture", "playback", "keys", "version"}));
    EXPECT_EQ(vesk["config"], config_to_json(in.config));
    EXPECT_EQ(vesk["capture"], Json(in.capture));
    EXPECT_EQ(vesk["playback"], Json(in.playback));
    EXPECT_EQ(vesk["keys"], Json::parse(R"({"gemini":false,"openai":true})"));
    EXPECT_EQ(vesk["version"], "0.1.0");
}

TEST(SettingsPageText, LogoTwiceAndTheSystemsWordsFilledIn) {
    const std::string page = settings_page_html();
    EXPECT_EQ(page.find("{{"), std::string::npos);
    const std::string url = logo_data_url();
    ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
    // 22 is the length of the "data:image/png;base64," prefix checked just above.
    const auto png = base64::decode(url.substr(22));
    ASSERT_TRUE(png);
    // The next line reads eight bytes, the length of the PNG signature, so a shorter result has to
    // stop the test here.
    ASSERT_GT(png->size(), 8U);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
    std::size_t count = 0;
    for (auto at = page.find(url); at != std::string::npos; at = page.find(url, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2U);
    EXPECT_NE(page.find(std::string("\"Padrão ") + audio::platform_words::kSystemOf + "\""), std::string::npos);
    EXPECT_NE(page.find("<title>Falandro — Configurações</title>"), std::string::npos);
    EXPECT_NE(captions_page_html().find("<title>Falandro — Legendas</title>"), std::string::npos);
}

TEST(WindowIcon, SixtyFourSquareWithATransparentCornerAndAnOpaqueCentre) {
    const auto icon = web_assets::window_icon_rgba();
    // Four bytes per pixel, rows from the top, alpha last. The size must be right before the fixed
    // offsets below are read: row 32, column 4 is (32 * 64 + 4) * 4 + 3 = 8211.
    ASSERT_EQ(icon.size(), 64U * 64U * 4U);
    EXPECT_EQ(icon[3], 0);                         // corner alpha
    EXPECT_EQ(icon[(32 * 64 + 32) * 4 + 3], 255);  // centre alpha
    EXPECT_EQ(icon[(32 * 64 + 4) * 4 + 3], 255);   // inside the disc near its left edge
}

TEST(CaptionsPageParts, LabelsMessagesAndPlace) {
    Config c;
    c.my_language = "pt-BR";
    c.target_language = "es-MX";
    const CaptionsLabels labels = captions_labels(c);
    EXPECT_EQ(labels.mine, "pt-BR → es-MX");
    EXPECT_EQ(labels.theirs, "es-MX → pt-BR");
    EXPECT_EQ(captions_init_script(labels),
              "window.CAPTIONS_LABELS = {\"mine\":\"pt-BR → es-MX\",\"theirs\":\"es-MX → pt-BR\"};");

    EXPECT_EQ(parse_captions_message(R"({"cmd":"drag"})"), CaptionsCommand::Drag);
    EXPECT_EQ(parse_captions_message(R"({"cmd":"close"})"), CaptionsCommand::Close);
    // Unlike the settings parser, this one reports no error: an unknown command, a wrong type or
    // broken JSON all give nullopt.
    for (const char* ignored : {R"({"cmd":"resize"})", R"({"cmd":1})", "close", "", R"(["close"])", "{}"}) {
        EXPECT_EQ(parse_captions_message(ignored), std::nullopt) << ignored;
    }

    // The arguments are the area's left, top, width and height. Both x values fit a window 660
    // wide centred in it: (1920 - 660) / 2 = 630.
    const platform::WindowPosition p = captions_position({0, 0, 1920, 1080});
    EXPECT_EQ(p.x, 630);
    EXPECT_EQ(p.y, 1080 - 200 - 72);
    // An area that doesn't start at 0,0, as on a second monitor, shows that its origin is added: x
    // is 1920 + 310 = 2230 and y is 100 + 720 - 272 = 548.
    const platform::WindowPosition second = captions_position({1920, 100, 1280, 720});
    EXPECT_EQ(second.x, 1920 + 310);
    EXPECT_EQ(second.y, 100 + 720 - 272);
}

}  // namespace
}  // namespace vesk::app
