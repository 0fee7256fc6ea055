/*
 * Drives the settings controller without a real window or event loop. The fixture supplies a fake
 * window factory that records opened windows and the scripts sent to the page, a log and config
 * file in a temporary directory, and lambdas that collect posted signals and opened files. A test
 * prepares files and services, builds the controller with make(), usually opens the window, then
 * feeds in page requests through on_message, queued signals through on_signal, or job results
 * through the login, update and download callbacks. Results are read from the recorded scripts,
 * the log, the saved file and the returned outcome.
 */
#include "app/settings/settings_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/ui/web_window_fake.h"
#include "platform/browser.h"
#include "support/temp_dir.h"
#include "audio/platform_words.h"

namespace vesk::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds both ends of each exchange, so a test can act as the page and as the program around the
// controller. Members other than the controller survive a second make(), so recorded lists keep
// growing until a test clears them.
class SettingsControllerTest : public ::testing::Test {
  protected:
    // Services are copied into the dependencies here, so a test has to fill them in before this
    // call; a later change to the fixture's member does not reach the controller. Calling it again
    // destroys the previous controller and builds another in its place, which leaves earlier
    // returned references dangling.
    SettingsController& make() {
        SettingsControllerDeps deps;
        deps.log = AppLog::open(dir / "falandro.log");
        deps.config_path = dir / "config.toml";
        deps.open_window = test::fake_factory(windows);
        // Signals are only queued. The test plays the loop by handing an entry to on_signal, which
        // also lets it deliver one late or twice.
        deps.post = [this](PageSignal s) { posted.push_back(std::move(s)); };
        // The second list is the playback side: the opening test expects its two names under the
        // page's playback key.
        deps.list_devices = [] {
            return DeviceNames{{"Microfone USB"}, {"Fone", "CABLE-A Input (Falandro)"}};
        };
        deps.open_file = [this](const std::filesystem::path& p) { opened_files.push_back(p); };
        deps.services = services;
        controller.emplace(std::move(deps));
        return *controller;
    }

    std::vector<std::string> log_lines() const {
        return vesk::test::log_lines(dir / "falandro.log");
    }

    // Carries the whole configuration, not just the changed fields, so a test that alters one
    // field of a default Config sends the defaults for the rest.
    static std::string save_request(const Config& c, bool restart) {
        nlohmann::ordered_json j;
        j["cmd"] = "save";
        j["config"] = config_to_json(c);
        j["restart"] = restart;
        return j.dump();
    }

    vesk::test::TempDir dir;
    test::WebWindowRecord windows;
    SettingsServices services;
    std::vector<PageSignal> posted;
    std::vector<std::filesystem::path> opened_files;
    // Declared last so that it is destroyed first: the callbacks it holds refer to the members
    // above.
    std::optional<SettingsController> controller;
};

TEST_F(SettingsControllerTest, OpensOnceWithTheFileAsItIsNowAndFocusesOnASecondOpen) {
    // Both values must show up in the page's data below, which proves that the file was read and
    // not replaced by defaults.
    vesk::test::write_text(dir / "config.toml", "mic = \"USB\"\neconomy = false\n");
    auto& c = make();
    c.open();
    ASSERT_TRUE(c.is_open());
    ASSERT_EQ(windows.specs.size(), 1U);
    const WebWindowSpec& spec = windows.specs[0];
    EXPECT_EQ(spec.title, "Falandro — Configurações");
    EXPECT_EQ(spec.width, 920);
    EXPECT_EQ(spec.height, 600);
    EXPECT_TRUE(spec.decorated);
    EXPECT_NE(spec.html.find("data:image/png;base64,"), std::string::npos);
    // The script wraps a JSON object: 14 characters come before it and one after, hence the 15
    // taken off the size. Changing the wrapper text in the controller means changing these two
    // numbers, or the parse throws.
    const auto vesk = nlohmann::json::parse(spec.init_script.substr(14, spec.init_script.size() - 15));
    EXPECT_EQ(vesk["config"]["mic"], "USB");
    EXPECT_EQ(vesk["config"]["economy"], false);
    EXPECT_EQ(vesk["playback"], nlohmann::json::parse(R"j(["Fone","CABLE-A Input (Falandro)"])j"));
    EXPECT_EQ(vesk["keys"], nlohmann::json::parse(R"({"gemini":false,"openai":false})"));

    // A second open must reuse the window: the number of specs stays at 1 and only the presented
    // counter moves.
    c.open();
    EXPECT_EQ(windows.specs.size(), 1U);
    EXPECT_EQ(windows.presented, 1);

    // What the window posts comes back through the loop.
    spec.post({PageSignal::Kind::Message, R"({"cmd":"close"})", 0});
    // The page's message has merely been queued at this point; the window closes when on_signal
    // handles it.
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(c.on_signal(posted[0]), SettingsOutcome::Continue);
    EXPECT_FALSE(c.is_open());
    EXPECT_EQ(windows.destroyed, 1);
}

TEST_F(SettingsControllerTest, CloseRequestsAndAGonePageCloseTheWindowStaleSignalsDoNothing) {
    auto& c = make();
    c.open();
    // Posting the request does not close anything yet, so the open() that follows still finds a
    // window and must not create another.
    windows.specs[0].post({PageSignal::Kind::CloseRequest, "", 0});
    c.open();  // already open: focus only
    c.on_signal(posted.at(0));
    EXPECT_FALSE(c.is_open());

    // The first signal is kept in posted and replayed against the new window. Both windows post
    // with the same 0 in the last field, so a test cannot tell them apart by that argument.
    c.open();
    ASSERT_EQ(windows.specs.size(), 2U);
    // The first window's late request must not close the second one.
    c.on_signal(posted.at(0));
    EXPECT_TRUE(c.is_open());
    // A failed page closes the window like a close request does, but also opens the config file.
    // The exact one-element match below shows that the ordinary close did not open it.
    windows.specs[1].post({PageSignal::Kind::PageFailed, "o processo da página parou", 0});
    c.on_signal(posted.at(1));
    EXPECT_FALSE(c.is_open());
    EXPECT_THAT(opened_files, ElementsAre(dir / "config.toml"));
    // The wording around the web view's name differs by platform, so the expected line is built
    // from the same constant and the text carried by the signal.
    EXPECT_EQ(log_lines().back(), std::string("aviso: não deu para abrir a tela (") +
                                      audio::platform_words::kWebView +
                                      "): o processo da página parou; abrindo o config.toml");
}

// Covers both stages at which opening can fail. A window error is logged with its own message
// alone, while a web view error gets a prefix naming the component; either way the user ends up
// with the config file.
TEST_F(SettingsControllerTest, AWindowThatCannotOpenFallsBackToTheFile) {
    struct Case {
        WebWindowError error;
        std::string line;
    };
    for (const Case& k :
         {Case{{WebWindowError::Stage::Window, "sem tela"}, "aviso: sem tela; abrindo o config.toml"},
          Case{{WebWindowError::Stage::WebView, "sem processo web"},
               std::string("aviso: não deu para abrir a tela (") + audio::platform_words::kWebView +
                   "): sem processo web; abrindo o config.toml"}}) {
        // The failure has to be set before open(). opened_files is cleared because it outlives the
        // controller, and the second round would otherwise see two entries.
        windows.fail = k.error;
        opened_files.clear();
        auto& c = make();
        c.open();
        EXPECT_FALSE(c.is_open());
        EXPECT_THAT(opened_files, ElementsAre(dir / "config.toml"));
        EXPECT_EQ(log_lines().back(), k.line);
    }
}

TEST_F(SettingsControllerTest, SaveWritesTheFileAndAnswersOrRestarts) {
    auto& c = make();
    c.open();
    // The engines are listed in a deliberate order, and the comparison of whole configurations
    // further down checks that it survives the trip through JSON and the file.
    Config changed;
    changed.target_language = "es-MX";
    changed.engines = {"openai", "gemini"};
    // Without a restart the page stays up, so it must be told that the save worked and when it
    // takes effect.
    EXPECT_EQ(c.on_message(save_request(changed, false)), SettingsOutcome::Continue);
    auto loaded = load_config(dir / "config.toml");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, changed);
    EXPECT_THAT(windows.scripts,
                ElementsAre("window.veskStatus(true, \"Salvo. Vale depois de reiniciar o Falandro.\");"));
    EXPECT_EQ(log_lines().back(), "configuração salva pela tela");
    // A page loaded again in the open window (the browser page) starts from what was saved.
    ASSERT_TRUE(windows.specs.at(0).fresh_init_script);
    // This function is evaluated when called, so it sees the saved language, while init_script
    // remains the snapshot taken when the window was opened.
    const std::string fresh = windows.specs[0].fresh_init_script();
    EXPECT_NE(fresh.find(R"("target_language":"es-MX")"), std::string::npos) << fresh;
    EXPECT_EQ(windows.specs[0].init_script.find(R"("target_language":"es-MX")"), std::string::npos);

    // Cleared so that the empty list below proves that a save with restart sends the page nothing.
    // The file must already hold the change when Restart is returned, since the caller may act on
    // it at once.
    windows.scripts.clear();
    changed.economy = false;
    EXPECT_EQ(c.on_message(save_request(changed, true)), SettingsOutcome::Restart);
    EXPECT_THAT(windows.scripts, IsEmpty());
    EXPECT_FALSE(load_config(dir / "config.toml")->economy);
}

// Validation comes before writing: both rejected configurations leave the existing file exactly as
// it was, byte for byte.
TEST_F(SettingsControllerTest, ARejectedSaveLeavesTheFileAndSaysWhy) {
    vesk::test::write_text(dir / "config.toml", "economy = false\n");
    auto& c = make();
    c.open();
    Config blank_remote;
    // Three spaces, not an empty string: a name made of blanks counts as missing too.
    blank_remote.remote = "   ";
    Config blank_hotkey;
    blank_hotkey.hotkey = "";
    for (const auto& [config, text] :
         {std::pair{blank_remote, "Não salvei: escolha o microfone e o alto-falante virtuais (em Avançado)"},
          std::pair{blank_hotkey, "Não salvei: o atalho não pode ficar vazio"}}) {
        windows.scripts.clear();
        // The request asks for a restart, yet the outcome is Continue: a rejected save must not
        // restart the program, or the user would never see the reason.
        EXPECT_EQ(c.on_message(save_request(config, true)), SettingsOutcome::Continue);
        EXPECT_THAT(windows.scripts, ElementsAre(settings_script::status(false, text)));
    }
    EXPECT_EQ(vesk::test::read_text(dir / "config.toml"), "economy = false\n");
}

// Two kinds of bad input: valid JSON without a command, and text that is not JSON. Both leave the
// controller running.
TEST_F(SettingsControllerTest, InvalidRequestsAreLoggedAndNotAnswered) {
    auto& c = make();
    c.open();
    EXPECT_EQ(c.on_message(R"({"restart":true})"), SettingsOutcome::Continue);
    EXPECT_EQ(c.on_message("}{"), SettingsOutcome::Continue);
    EXPECT_THAT(windows.scripts, IsEmpty());
    const auto lines = log_lines();
    // Exactly two lines also means that opening the window logged nothing.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "aviso: pedido inválido da tela: missing field `cmd`");
    // Only the prefix is compared, because the rest is the parser's own description of the error.
    EXPECT_TRUE(lines[1].starts_with("aviso: pedido inválido da tela: ")) << lines[1];
}

// No service is set in this test, so each request must end in its own explanation instead of a
// call to an empty function.
TEST_F(SettingsControllerTest, RequestsForPartsThisBuildLacksFailHonestly) {
    auto& c = make();
    c.open();
    // The scripts are compared as a full list. The update check sends two, first the notice that
    // it is looking and then the error; the link request sends none and leaves its trace in the
    // log alone.
    struct Case {
        std::string request;
        std::vector<std::string> scripts;
        std::string log;
    };
    // The download case has neither a service nor a received offer, and the expected text is about
    // the service. The missing service is therefore reported ahead of the missing offer.
    const std::vector<Case> cases = {
        {R"({"cmd":"login"})",
         {settings_script::status(false,
                                  "Login não concluído: o login pela conta ainda não existe nesta versão")},
         "aviso: login: o login pela conta ainda não existe nesta versão"},
        {R"({"cmd":"logout"})",
         {settings_script::status(false,
                                  "Não encerrei a sessão: o login pela conta ainda não existe nesta versão")},
         "aviso: sessão não encerrada: o login pela conta ainda não existe nesta versão"},
        {R"({"cmd":"updatecheck"})",
         {settings_script::status(true, "Consultando a versão publicada..."),
          settings_script::update_error("a busca de atualizações ainda não existe nesta versão")},
         "aviso: checagem de versão: a busca de atualizações ainda não existe nesta versão"},
        {R"({"cmd":"updatedownload","url":"https://x","sha256":"a","version":"1"})",
         {settings_script::status(
             false, "Download não concluído: a busca de atualizações ainda não existe nesta versão")},
         "aviso: download da atualização: a busca de atualizações ainda não existe nesta versão"},
        {R"({"cmd":"keys","clear":false,"gemini":"g"})",
         {settings_script::status(false,
                                  "Não salvei as chaves: o cofre de chaves ainda não existe nesta versão")},
         "aviso: chaves não salvas: o cofre de chaves ainda não existe nesta versão"},
        {R"({"cmd":"openlink","url":"https://x"})",
         {},
         "aviso: link não aberto: abrir links ainda não existe nesta versão"},
    };
    for (const Case& k : cases) {
        windows.scripts.clear();
        c.on_message(k.request);
        EXPECT_EQ(windows.scripts, k.scripts) << k.request;
        EXPECT_EQ(log_lines().back(), k.log) << k.request;
    }
}

// The address came from the page and may hold anything: it stays out of the log.
TEST_F(SettingsControllerTest, APageLinkThatIsNotAWebAddressIsRefusedAndLeftOutOfTheLog) {
    // Uses the platform's real function, so the refusal text expected below is the one it returns.
    services.open_link = platform::open_in_browser;
    auto& c = make();
    c.open();
    c.on_message(R"({"cmd":"openlink","url":"file:///etc/passwd"})");
    EXPECT_THAT(log_lines(), ::testing::Contains("aviso: link não aberto: endereço recusado: só http e https "
                                                 "abrem no navegador"));
    // Searches the raw file, so the address would be found in any line, not just in the warning.
    EXPECT_EQ(vesk::test::read_text(dir / "falandro.log").find("passwd"), std::string::npos);
}

TEST_F(SettingsControllerTest, RequestsReachTheirServices) {
    int logins = 0;
    int checks = 0;
    std::vector<SettingsRequest::Keys> key_requests;
    std::vector<std::string> links;
    std::vector<std::string> downloads;
    services.start_login = [&] { ++logins; };
    services.forget_session = []() -> std::expected<void, std::string> { return {}; };
    services.start_update_check = [&] { ++checks; };
    services.start_download = [&](const SettingsRequest::UpdateDownload& d) { downloads.push_back(d.url); };
    services.open_link = [&](const std::string& url) -> std::expected<void, std::string> {
        links.push_back(url);
        return {};
    };
    // Reports a stored gemini key unless asked to clear. With clear false it returns true and
    // false, with clear true it returns false and false, and those pairs must reach the page in
    // the keys scripts below.
    services.update_keys = [&](const SettingsRequest::Keys& k) -> std::expected<StoredKeys, std::string> {
        key_requests.push_back(k);
        return StoredKeys{!k.clear, false};
    };
    auto& c = make();
    c.open();
    c.on_message(R"({"cmd":"login"})");
    c.on_message(R"({"cmd":"logout"})");
    c.on_message(R"({"cmd":"updatecheck"})");
    c.on_update_available({"0.2.0", "https://n", "https://oferta", std::string(64, 'a')});
    // Drops exactly the two scripts that the offer just sent. This must stay directly after
    // on_update_available, otherwise it would remove replies that the final comparison expects.
    windows.scripts.erase(windows.scripts.end() - 2, windows.scripts.end());  // the offer, seen elsewhere
    c.on_message(R"({"cmd":"updatedownload","url":"https://d","sha256":"a","version":"1"})");
    c.on_message(R"({"cmd":"openlink","url":"https://n"})");
    c.on_message(R"({"cmd":"keys","clear":false})");
    c.on_message(R"({"cmd":"keys","clear":true})");
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(checks, 1);
    EXPECT_THAT(downloads, ElementsAre("https://oferta"));
    EXPECT_THAT(links, ElementsAre("https://n"));
    ASSERT_EQ(key_requests.size(), 2U);
    // Keys left out of the request test as false once parsed.
    EXPECT_FALSE(key_requests[0].gemini || key_requests[0].openai);
    EXPECT_TRUE(key_requests[1].clear);
    const std::string saved = std::string("Chaves salvas e protegidas ") + audio::platform_words::kProtectedBy + ".";
    // Eight scripts in request order: one for login, two for logout, one for the update check, and
    // two for each keys request. The download and the link add none when their service succeeds.
    EXPECT_THAT(windows.scripts,
                ElementsAre(settings_script::status(true, "Termine o login na janela do navegador."),
                            settings_script::account("Não conectado"),
                            settings_script::status(true, "Sessão encerrada neste computador."),
                            settings_script::status(true, "Consultando a versão publicada..."),
                            settings_script::keys(true, false), settings_script::status(true, saved),
                            settings_script::keys(false, false), settings_script::status(true, saved)));
    const auto lines = log_lines();
    // Clearing the keys is logged with the same line as storing them, so the two requests give a
    // count of 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "chaves de API atualizadas pela tela"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sessão encerrada pela tela"), 1);
}

// The page's copy of the offer may have been changed by whatever runs in it: the download takes the
// address, hash and version of the offer this program received, and there is none before a check found one.
TEST_F(SettingsControllerTest, ADownloadFetchesOnlyTheOfferTheProgramReceived) {
    std::vector<SettingsRequest::UpdateDownload> downloads;
    // Keeps the whole request, not just the address, so that all three fields can be checked.
    services.start_download = [&](const SettingsRequest::UpdateDownload& d) { downloads.push_back(d); };
    auto& c = make();
    c.open();
    // The service is present this time, so what stops the call is the lack of an offer.
    c.on_message(R"({"cmd":"updatedownload","url":"https://x","sha256":"b","version":"9"})");
    EXPECT_TRUE(downloads.empty());
    EXPECT_EQ(log_lines().back(),
              "aviso: download da atualização: nenhuma versão nova conferida nesta "
              "sessão; consulte as atualizações");

    const std::string hash(64, 'c');
    c.on_update_available({"0.3.0", "https://notas", "https://pacote", hash});
    // Address, hash and version all differ from the offer, so a single field taken from the page
    // would fail one of the checks below.
    c.on_message(R"({"cmd":"updatedownload","url":"https://outro","sha256":"d","version":"../x"})");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].url, "https://pacote");
    EXPECT_EQ(downloads[0].sha256, hash);
    EXPECT_EQ(downloads[0].version, "0.3.0");
}

// Jobs can finish when no window is open. Their results must then still be logged, without an
// attempt to run a script.
TEST_F(SettingsControllerTest, JobRepliesGoToAnOpenPageAndAlwaysToTheLog) {
    auto& c = make();
    c.on_login_saved();
    c.on_update_available({"0.2.0", "https://n", "https://d", "ab"});
    c.on_download_failed("rede caiu");
    EXPECT_THAT(windows.scripts, IsEmpty());
    EXPECT_THAT(log_lines(), ElementsAre("login concluído; sessão guardada", "atualização disponível: 0.2.0",
                                         "aviso: download da atualização: rede caiu"));

    // Opening the window does not replay the earlier results: the script list below starts with
    // the first call made after this line.
    c.open();
    // The login itself worked here and only storing the session failed, so the page gets a
    // different text from the one for a failed login.
    c.on_login_not_saved("disco cheio");
    c.on_login_failed("cancelado");
    c.on_update_check_failed("sem rede");
    c.on_update_current();
    c.on_download_progress(12.25);
    // Completion first moves the bar to 100.0 and then sends the status, so the page does not stay
    // at the last reported value, 12.25 here.
    c.on_download_done(dir / "updates" / "falandro-0.2.0.deb");
    EXPECT_THAT(
        windows.scripts,
        ElementsAre(settings_script::status(false, "Conectado, mas não guardei a sessão: disco cheio"),
                    settings_script::status(false, "Login não concluído: cancelado"),
                    "window.veskUpdate({state:'error',message:\"sem rede\"});",
                    "window.veskUpdate({state:'current'});",
                    settings_script::status(true, "Você está na versão mais recente."),
                    "window.veskProgress(12.25);", "window.veskProgress(100.0);",
                    settings_script::status(true,
                                            "Download concluído e conferido. O arquivo está na "
                                            "pasta de atualizações.")));
    // The full path goes to the log, while the page is told only that the file is in the updates
    // folder.
    EXPECT_EQ(log_lines().back(),
              "atualização baixada em " + (dir / "updates" / "falandro-0.2.0.deb").string());
}

}  // namespace
}  // namespace vesk::app
