/*
 * Runs the settings window for the run loop: it shows the page, carries out what the page asks and
 * turns the results of background jobs into scripts for the page. Window signals enter through
 * on_signal(), which drops those of an earlier window, and a message goes on through on_message()
 * to the handler for its request type. Login, update check and download are merely started there;
 * their results come back later through the on_login, on_update and on_download methods. Answers
 * to the page pass through reply(), which needs window_ to be set. If the page cannot be shown,
 * the configuration file is opened instead.
 */
#include "app/settings/settings_controller.h"

#include <fmt/format.h>

#include "app/config.h"
#include "audio/platform_words.h"
#include "common/utf8_path.h"

namespace vesk::app {

namespace {

// Merges several lambdas into one visitor by inheriting their call operators, so std::visit picks
// the lambda by the request's type. None of the lambdas below is generic, so a new alternative in
// SettingsRequest::Payload does not compile until it gets a lambda here.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the lambdas' types from the braces; closure types have no names that could be written as
// template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Why a request that needs a later part of the program cannot be carried out in this build.
constexpr std::string_view kNoLogin = "o login pela conta ainda não existe nesta versão";
constexpr std::string_view kNoUpdates = "a busca de atualizações ainda não existe nesta versão";
// Unlike its neighbours, this text is not about a missing service: the download service is there,
// but no offer has arrived in offer_ yet.
constexpr std::string_view kNoOffer = "nenhuma versão nova conferida nesta sessão; consulte as atualizações";
constexpr std::string_view kNoKeyStore = "o cofre de chaves ainda não existe nesta versão";
constexpr std::string_view kNoLinks = "abrir links ainda não existe nesta versão";

}  // namespace

SettingsController::SettingsController(SettingsControllerDeps deps) : deps_(std::move(deps)) {}

// At most one window exists at a time: a second call presents the open one and leaves its page as
// it is, including what the user has typed.
void SettingsController::open() {
    if (window_) {
        window_->present();
        return;
    }
    WebWindowSpec spec;
    spec.title = std::string(kSettingsTitle);
    spec.width = kSettingsWidth;
    spec.height = kSettingsHeight;
    spec.html = settings_page_html();
    spec.init_script = init_script_now();
    // A page loaded again while its window stays open (in the browser) shows what was saved since.
    spec.fresh_init_script = [this] { return init_script_now(); };
    // The new id is stored in window_id_ only once the window exists. Ids start at 1, so the
    // initial 0 matches no window; after a close and a reopen the id goes from 1 to 2, and a
    // signal of window 1 still waiting in the loop fails the comparison in on_signal().
    const std::uint64_t id = window_id_ + 1;
    auto opened =
        open_page_window(deps_.open_window, std::move(spec), deps_.post, id, settings_web_view_error);
    if (!opened) {
        log(fmt::format("aviso: {}; abrindo o config.toml", opened.error()));
        if (deps_.open_file) {
            deps_.open_file(deps_.config_path);
        }
        return;
    }
    window_ = std::move(*opened);
    window_id_ = id;
    // Must come after window_ is set, since reply() drops scripts while there is no window. An
    // empty signed_in service counts as not signed in, and the page then keeps its own initial
    // text.
    if (deps_.services.signed_in && deps_.services.signed_in()) {
        reply(settings_script::account("Conectado"));
    }
}

// Reads the file, the device lists and the key flags anew on every call, because it serves both
// the first load and later reloads. A missing service leaves its inputs at their defaults: empty
// lists, or keys shown as not stored. The page learns whether a key is stored, not the key itself.
std::string SettingsController::init_script_now() const {
    SettingsPageInputs inputs;
    inputs.config = load_config_or_default(deps_.config_path);
    if (deps_.list_devices) {
        DeviceNames names = deps_.list_devices();
        inputs.capture = std::move(names.capture);
        inputs.playback = std::move(names.playback);
    }
    if (deps_.services.stored_keys) {
        const StoredKeys keys = deps_.services.stored_keys();
        inputs.gemini_key_stored = keys.gemini;
        inputs.openai_key_stored = keys.openai;
    }
    return settings_init_script(inputs);
}

SettingsOutcome SettingsController::on_signal(const PageSignal& signal) {
    // Signals are posted to the loop, so one can arrive after its window was closed, or after
    // another was opened in its place. Both cases end here without a log line.
    if (!window_ || signal.window != window_id_) {
        return SettingsOutcome::Continue;
    }
    switch (signal.kind) {
        case PageSignal::Kind::Message:
            return on_message(signal.text);
        case PageSignal::Kind::CloseRequest:
            close();
            break;
        // The page is of no use any more, so this ends the way a failed open() does: a log line,
        // no window and the file in an editor. Closing also lets the next open() build a new
        // window instead of presenting the failed one.
        case PageSignal::Kind::PageFailed:
            log(fmt::format("aviso: {}; abrindo o config.toml", settings_web_view_error(signal.text)));
            close();
            if (deps_.open_file) {
                deps_.open_file(deps_.config_path);
            }
            break;
    }
    return SettingsOutcome::Continue;
}

// The check lets job results arrive at any time: a login that finishes after the window was closed
// is still logged by its caller, and only the script is dropped.
void SettingsController::reply(const std::string& script) {
    if (window_) {
        window_->run_script(script);
    }
}

SettingsOutcome SettingsController::on_message(std::string_view text) {
    auto request = parse_settings_request(text);
    // Text that does not parse is logged but not answered on the page.
    if (!request) {
        log(fmt::format("aviso: {}", request.error()));
        return SettingsOutcome::Continue;
    }
    const SettingsServices& s = deps_.services;
    // std::visit needs the same return type from every lambda, hence the explicit Continue in
    // those with nothing to report. Only the Save branch can yield Restart.
    return std::visit(Overloaded{
                          [&](const SettingsRequest::Save& save) { return handle(save); },
                          [&](const SettingsRequest::Login&) {
                              if (s.start_login) {
                                  s.start_login();
                                  status(true, "Termine o login na janela do navegador.");
                              } else {
                                  // Takes the same path as a login that was started and failed, so
                                  // the page and the log get the usual failure text with the
                                  // reason put in.
                                  on_login_failed(kNoLogin);
                              }
                              return SettingsOutcome::Continue;
                          },
                          [&](const SettingsRequest::Logout&) {
                              // An empty service is turned into an error value, so one failure
                              // branch below covers both a missing service and a failed call.
                              auto forgotten = s.forget_session ? s.forget_session()
                                                                : std::unexpected(std::string(kNoLogin));
                              if (forgotten) {
                                  log("sessão encerrada pela tela");
                                  reply(settings_script::account("Não conectado"));
                                  status(true, "Sessão encerrada neste computador.");
                              } else {
                                  log(fmt::format("aviso: sessão não encerrada: {}", forgotten.error()));
                                  status(false, fmt::format("Não encerrei a sessão: {}", forgotten.error()));
                              }
                              return SettingsOutcome::Continue;
                          },
                          [&](const SettingsRequest::UpdateCheck&) {
                              // Sent before the job starts, so that the outcome, which may come at
                              // once through the else branch, follows the waiting text instead of
                              // being overwritten by it.
                              status(true, "Consultando a versão publicada...");
                              if (s.start_update_check) {
                                  s.start_update_check();
                              } else {
                                  on_update_check_failed(kNoUpdates);
                              }
                              return SettingsOutcome::Continue;
                          },
                          [&](const SettingsRequest::UpdateDownload&) {
                              // What is downloaded, and the hash it must match, come from the offer
                              // this program received, never from the page's copy of it.
                              if (!s.start_download) {
                                  // The missing service is tested first: asking the user to check
                                  // for updates would not help a build that cannot download.
                                  on_download_failed(kNoUpdates);
                              } else if (!offer_) {
                                  on_download_failed(kNoOffer);
                              } else {
                                  s.start_download(SettingsRequest::UpdateDownload{
                                      offer_->download_url, offer_->sha256, offer_->version});
                              }
                              return SettingsOutcome::Continue;
                          },
                          [&](const SettingsRequest::OpenLink& link) {
                              auto opened = s.open_link ? s.open_link(link.url)
                                                        : std::unexpected(std::string(kNoLinks));
                              // A link that does not open leaves only a log line; the page gets no
                              // status for it.
                              if (!opened) {
                                  log(fmt::format("aviso: link não aberto: {}", opened.error()));
                              }
                              return SettingsOutcome::Continue;
                          },
                          [&](const SettingsRequest::Keys& keys) {
                              handle(keys);
                              return SettingsOutcome::Continue;
                          },
                          [&](const SettingsRequest::Close&) {
                              close();
                              return SettingsOutcome::Continue;
                          },
                      },
                      request->payload);
}

// Restart is returned only after the file was written. If the page asks for save and restart and
// the write fails, the user sees the error and the program keeps running with the window open.
SettingsOutcome SettingsController::handle(const SettingsRequest::Save& save) {
    if (auto saved = save_config(deps_.config_path, save.config); !saved) {
        status(false, fmt::format("Não salvei: {}", saved.error()));
        return SettingsOutcome::Continue;
    }
    log("configuração salva pela tela");
    if (save.restart) {
        return SettingsOutcome::Restart;
    }
    status(true, "Salvo. Vale depois de reiniciar o Falandro.");
    return SettingsOutcome::Continue;
}

// Answers with the flags the store returned, not with what the page asked for: if the store
// reports gemini true and openai false, the page shows just that. The success log line carries no
// key text.
void SettingsController::handle(const SettingsRequest::Keys& keys) {
    auto stored = deps_.services.update_keys ? deps_.services.update_keys(keys)
                                             : std::unexpected(std::string(kNoKeyStore));
    if (!stored) {
        log(fmt::format("aviso: chaves não salvas: {}", stored.error()));
        status(false, fmt::format("Não salvei as chaves: {}", stored.error()));
        return;
    }
    log("chaves de API atualizadas pela tela");
    reply(settings_script::keys(stored->gemini, stored->openai));
    status(true, fmt::format("Chaves salvas e protegidas {}.", audio::platform_words::kProtectedBy));
}

void SettingsController::on_login_saved() {
    log("login concluído; sessão guardada");
    reply(settings_script::account("Conectado"));
    status(true, "Conectado.");
}

// The login itself worked but its session could not be stored, so the status is marked as a
// failure although its text says connected.
void SettingsController::on_login_not_saved(std::string_view error) {
    log(fmt::format("aviso: sessão não gravada: {}", error));
    status(false, fmt::format("Conectado, mas não guardei a sessão: {}", error));
}

void SettingsController::on_login_failed(std::string_view error) {
    log(fmt::format("aviso: login: {}", error));
    status(false, fmt::format("Login não concluído: {}", error));
}

// Also called directly by on_message() when there is no update service. The page is told through
// update_error() rather than status().
void SettingsController::on_update_check_failed(std::string_view error) {
    log(fmt::format("aviso: checagem de versão: {}", error));
    reply(settings_script::update_error(error));
}

void SettingsController::on_update_current() {
    reply(settings_script::update_current());
    status(true, "Você está na versão mais recente.");
}

void SettingsController::on_update_available(const UpdateOffer& offer) {
    // Kept in the controller, not in the window, so a download can still be started after the
    // window was closed and opened again. A later offer replaces it.
    offer_ = offer;
    log(fmt::format("atualização disponível: {}", offer.version));
    reply(settings_script::update_available(offer));
    status(true, "Há uma versão nova disponível.");
}

// Not logged, since it may be called many times in one download.
void SettingsController::on_download_progress(double percent) {
    reply(settings_script::progress(percent));
}

void SettingsController::on_download_done(const std::filesystem::path& file) {
    log(fmt::format("atualização baixada em {}", utf8_of(file)));
    // Sets the display to its end whatever the last progress report was, for example when that one
    // stopped at 97.
    reply(settings_script::progress(100));
    status(true, "Download concluído e conferido. O arquivo está na pasta de atualizações.");
}

// Besides failed jobs, this takes the refusals of on_message(): no download service, or no offer
// received yet.
void SettingsController::on_download_failed(std::string_view error) {
    log(fmt::format("aviso: download da atualização: {}", error));
    status(false, fmt::format("Download não concluído: {}", error));
}

}  // namespace vesk::app
