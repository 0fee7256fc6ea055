#include "app/run_controller.h"

#include <chrono>

#include <fmt/format.h>

#include "app/jobs/job_results.h"
#include "app/preflight/preflight.h"
#include "app/sample_loss.h"

namespace vesk::app {

namespace {

using pipeline::CueKind;
using pipeline::Direction;
using pipeline::PipelineEvent;

// Merges several lambdas into one visitor: it inherits from each of them and brings every call
// operator into one overload set, so `std::visit` picks the lambda by the type held. An event type
// that no lambda accepts fails to compile instead of being dropped at run time.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets `Overloaded{...}` deduce its base types from the lambdas, whose types can't be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// `settings_deps()` and `captions_deps()` read `config_path_`, `config_` and `deps_` while the
// object is still being built. That works because the class declares those members before
// `settings_` and `captions_`; members are initialised in declaration order, whatever the order of
// this list. `deps.pipelines` must be set already, as the body asks it which directions run.
RunController::RunController(std::filesystem::path config_path, Config config, RunControllerDeps deps,
                             HotkeyRegistration translate_hotkey, HotkeyRegistration mute_hotkey,
                             bool headphones_known)
    : config_path_(std::move(config_path)),
      config_(std::move(config)),
      deps_(std::move(deps)),
      translate_hotkey_(std::move(translate_hotkey)),
      mute_hotkey_(std::move(mute_hotkey)),
      headphones_known_(headphones_known),
      settings_(settings_deps()),
      captions_(captions_deps()) {
    // Use the members from here on: the parameters `config_path`, `config` and `deps` have been
    // moved from.
    log_path_ = config_path_.parent_path() / "falandro.log";
    const bool outbound = deps_.pipelines->runs(Direction::Outbound);
    const bool inbound = deps_.pipelines->runs(Direction::Inbound);
    direction_label_ = direction_label(outbound, inbound, config_.my_language, config_.target_language);
    // The model starts from the live state, so the translate tick is right before any event
    // arrives. Later changes must go to this model and to the UI together.
    menu_ = build_menu_model(MenuInputs{
        .hotkey_label = translate_hotkey_.label,
        .mute_hotkey_label = mute_hotkey_.label,
        .translating = translating(),
        .economy = config_.economy,
        .mode = direction_mode(config_),
        .captions = config_.captions,
        .outbound_runs = outbound,
        .headphones_known = headphones_known,
    });
}

SettingsControllerDeps RunController::settings_deps() {
    SettingsControllerDeps d;
    d.log = deps_.log;
    d.config_path = config_path_;
    d.open_window = deps_.open_window;
    // Captures a copy of the post function, not the controller, and wraps the page's signal as an
    // event, so the signal is handled on a later turn of the loop rather than inside the window's
    // callback.
    d.post = [post = deps_.post](PageSignal signal) { post(SettingsPageEvent{std::move(signal)}); };
    d.list_devices = deps_.list_devices;
    // This callback holds `this`, so the controller must stay at the same address and outlive its
    // use.
    d.open_file = [this](const std::filesystem::path& path) { deps_.ui->open_file(path); };
    d.services = deps_.settings_services;
    return d;
}

CaptionsControllerDeps RunController::captions_deps() {
    CaptionsControllerDeps d;
    d.log = deps_.log;
    d.open_window = deps_.open_window;
    d.open_native_window = deps_.open_captions_window;
    d.post = [post = deps_.post](PageSignal signal) { post(CaptionsPageEvent{std::move(signal)}); };
    d.set_tray_checked = [this](bool on) { set_captions_checked(on); };
    d.labels = captions_labels(config_);
    return d;
}

void RunController::set_captions_checked(bool on) {
    menu_[MenuItem::Captions].checked = on;
    deps_.ui->set_checked(MenuItem::Captions, on);
}

// One answer stands for both directions: the outbound state when outbound runs, otherwise the
// inbound state, and false when neither runs. With only inbound running and translating, `d`
// becomes Inbound and the result is true.
bool RunController::translating() const {
    const Direction d = deps_.pipelines->runs(Direction::Outbound) ? Direction::Outbound : Direction::Inbound;
    return deps_.pipelines->runs(d) && deps_.pipelines->is_translating(d);
}

void RunController::on_loop_start() {
    if (auto created = deps_.ui->create_tray(); created) {
        // Must be set before `refresh_tray`, which leaves the icon and tooltip alone while this is
        // false. If the tray can't be created, the run goes on without it.
        tray_exists_ = true;
        refresh_tray();
        log(deps_.ui->tray_in_window() ? "menu pronto na janela do Falandro" : "ícone na bandeja pronto");
    } else {
        log(fmt::format("erro ao criar o ícone: {}", created.error()));
    }
    if (config_.captions) {
        captions_.open(false);
    }
    // Any value counts, even an empty one, because only the presence of the optional is tested.
    // The request is posted as a menu event and so takes the same path as a click on the settings
    // item.
    if (deps_.getenv("VESK_OPEN_SETTINGS")) {
        deps_.post(MenuEvent{MenuItem::Settings});
    }
}

// Brings the tick, icon and tooltip in line with the pipelines and `notice_`. Call it after
// changing either of them. The tick is updated even without a tray; the icon and tooltip need one.
void RunController::refresh_tray() {
    const bool on = translating();
    menu_[MenuItem::Translate].checked = on;
    deps_.ui->set_checked(MenuItem::Translate, on);
    if (tray_exists_) {
        deps_.ui->refresh_tray(tray_state(on, notice_),
                               tray_tooltip(on, notice_, direction_label_, translate_hotkey_.label));
    }
}

void RunController::toggle_translation() {
    // A toggle dismisses the standing notice, so the next pipeline error counts as a new one and
    // may sound its cue again.
    notice_.reset();
    // Worked out once, before the loop changes anything, so both directions end in the same state.
    // If outbound is off while inbound is on, `translating()` gives false and both are switched
    // on.
    const bool now_on = !translating();
    for (Direction d : {Direction::Outbound, Direction::Inbound}) {
        if (deps_.pipelines->runs(d)) {
            deps_.pipelines->set_translating(d, now_on);
        }
    }
    log(fmt::format("tradução {}", now_on ? "LIGADA" : "desligada"));
    if (config_.cues) {
        deps_.pipelines->play_cue(now_on ? CueKind::CueOn : CueKind::CueOff);
    }
    refresh_tray();
}

// Mutes or unmutes the outbound direction only. When outbound does not run, `now_muted` stays
// false and the menu item ends up unticked.
void RunController::toggle_muting() {
    bool now_muted = false;
    if (deps_.pipelines->runs(Direction::Outbound)) {
        now_muted = !deps_.pipelines->is_muted(Direction::Outbound);
        deps_.pipelines->set_muted(Direction::Outbound, now_muted);
    }
    menu_[MenuItem::Mute].checked = now_muted;
    deps_.ui->set_checked(MenuItem::Mute, now_muted);
    log(now_muted ? "saída EMUDECIDA pelo atalho" : "saída de volta");
    if (config_.cues) {
        deps_.pipelines->play_cue(now_muted ? CueKind::CueMuted : CueKind::CueOn);
    }
}

void RunController::on_pipeline(const pipeline::DirectedEvent& directed) {
    const std::string_view label = pipeline::label(directed.direction);
    std::visit(
        Overloaded{
            [](const PipelineEvent::TranslatingChanged&) {},
            [&](const PipelineEvent::EngineReady&) {
                log(fmt::format("[{}] motor pronto", label));
                // The cue marks a recovery, so it needs a notice still standing; a first start
                // with no notice is silent. The test has to come before the reset below, which
                // would otherwise hide the recovery.
                if (notice_ && config_.cues && translating()) {
                    deps_.pipelines->play_cue(CueKind::CueOn);
                }
                notice_.reset();
                refresh_tray();
            },
            [&](const PipelineEvent::SourceText& e) {
                if (transcript_) {
                    transcript_->append_original(directed.direction, e.text, now());
                }
                captions_.on_pipeline(directed, now());
            },
            [&](const PipelineEvent::TranslatedText& e) {
                if (transcript_) {
                    transcript_->append_translation(directed.direction, e.text, now());
                }
                captions_.on_pipeline(directed, now());
            },
            [&](const PipelineEvent::VoicePlaying&) { captions_.on_pipeline(directed, now()); },
            [&](const PipelineEvent::FirstAudioLatency& e) {
                // The cast drops the fraction: 1234.9 ms is logged as 1234.
                log(fmt::format("[{}] início da fala → 1º áudio traduzido: {} ms", label,
                                std::chrono::duration_cast<std::chrono::milliseconds>(e.latency).count()));
            },
            [&](const PipelineEvent::SpeechStarted&) {
                log(directed.direction == Direction::Outbound ? "fala detectada no microfone"
                                                              : "voz do outro lado detectada");
            },
            [&](const PipelineEvent::SpeechEnded&) { log(fmt::format("[{}] fim da fala", label)); },
            [&](const PipelineEvent::SampleLoss& e) {
                // The transcript gets its tick on every such event, whether or not the loss is
                // worth a warning.
                if (transcript_) {
                    transcript_->tick(now());
                }
                if (auto warning = sample_loss_warning(label, e.capture, e.playback)) {
                    log(*warning);
                }
            },
            [&](const PipelineEvent::Metrics& e) {
                // A missing snapshot, or one without utterances, is not logged.
                if (e.snapshot && e.snapshot->utterances > 0) {
                    log(fmt::format("[{}] métricas: {}", label, e.snapshot->text()));
                }
            },
            [&](const PipelineEvent::Notice& e) { log(fmt::format("[{}] aviso: {}", label, e.text)); },
            [&](const PipelineEvent::Error& e) {
                log(fmt::format("[{}] erro: {}", label, e.text));
                // Sounds once per outage: the cue needs `notice_` to be empty, so it must be
                // decided before the assignment below. With cues on and translation running, three
                // errors in a row give one dropped cue and leave the third text as the notice; the
                // next EngineReady then gives one CueOn and clears it.
                if (config_.cues && !notice_ && translating()) {
                    deps_.pipelines->play_cue(CueKind::CueDropped);
                }
                notice_ = fmt::format("{}: {}", label, e.text);
                refresh_tray();
            },
        },
        directed.event.payload);
}

void RunController::on_minutes_done(const MinutesDone& done) {
    if (done.result) {
        log(fmt::format("ata pronta: {}", done.result->string()));
        deps_.ui->open_file(*done.result);
        return;
    }
    log(fmt::format("aviso: ata não gerada: {}", done.result.error()));
    // The failure shares the notice slot with pipeline errors: it replaces what is there and stays
    // until a toggle, an EngineReady or a newer failure.
    notice_ = fmt::format("ata: {}", done.result.error());
    refresh_tray();
}

std::chrono::steady_clock::time_point RunController::now() const {
    return deps_.now ? deps_.now() : std::chrono::steady_clock::now();
}

// The target-language bank goes to outbound and the user's own to inbound. A null bank is skipped,
// so a partial result leaves the other direction's present bank in place.
void RunController::on_quick_phrases(const QuickPhrasesReady& ready) {
    log(fmt::format("frases curtas: {}", ready.summary));
    if (ready.target_bank && deps_.pipelines->runs(Direction::Outbound)) {
        deps_.pipelines->install_phrase_bank(Direction::Outbound, ready.target_bank);
    }
    if (ready.my_bank && deps_.pipelines->runs(Direction::Inbound)) {
        deps_.pipelines->install_phrase_bank(Direction::Inbound, ready.my_bank);
    }
}

void RunController::start_translation_test() {
    // The saved mute state doubles as the mark of a running test: it is set from the start of a
    // test until `on_test_done` clears it, so a second request is refused meanwhile.
    if (test_saved_mute_) {
        log("o teste já está rodando");
        return;
    }
    if (!headphones_known_ || !deps_.start_translation_test) {
        return;
    }
    // The other side of the call must not hear the test.
    const bool outbound = deps_.pipelines->runs(Direction::Outbound);
    // Must be read before the mute below, or the restore would always bring back "muted". Without
    // outbound it stores false rather than staying empty, so the test still counts as running.
    // Example: an unmuted output saves false, is muted for the test, and is set back to false
    // afterwards.
    test_saved_mute_ = outbound && deps_.pipelines->is_muted(Direction::Outbound);
    if (outbound) {
        deps_.pipelines->set_muted(Direction::Outbound, true);
    }
    log("teste da tradução: fale depois do bipe, por 10 s");
    deps_.start_translation_test();
}

void RunController::on_test_done(const TestDone& done) {
    // The mute state comes back before the outcome is looked at, so a failed test restores the
    // output just as a good one does. The reset then allows the next test.
    if (test_saved_mute_ && deps_.pipelines->runs(Direction::Outbound)) {
        deps_.pipelines->set_muted(Direction::Outbound, *test_saved_mute_);
    }
    test_saved_mute_.reset();
    if (!done.outcome) {
        log(fmt::format("teste da tradução falhou: {}", done.outcome.error()));
        deps_.ui->show_message(std::string(kTranslationTestCaption),
                               fmt::format("O teste não rodou: {}", done.outcome.error()));
        return;
    }
    log(fmt::format("teste da tradução: atraso {}", translation_test_latency(done.outcome->latency)));
    deps_.ui->show_message(std::string(kTranslationTestCaption),
                           translation_test_text(*done.outcome, config_.target_language));
}

// Applies the change to the configuration as it is on disk, not to `config_`, so settings saved
// since the start are kept. The running `config_` is not touched; the change takes effect through
// the restart. If saving fails, the run continues as it was, since a restart would only load the
// old choice again.
LoopAction RunController::change_profile_or_mode(MenuItem item) {
    Config changed = load_config_or_default(config_path_);
    apply_menu_change(item, changed);
    if (auto saved = save_config(config_path_, changed); !saved) {
        log(fmt::format("aviso: não troquei: {}", saved.error()));
        return LoopAction::Continue;
    }
    log("perfil/modo trocado pelo menu");
    return LoopAction::Restart;
}

// Profile and mode items may ask for a restart and Quit asks to exit; the other items do their
// work here and let the loop continue.
LoopAction RunController::on_menu(MenuItem item) {
    switch (item) {
        case MenuItem::Translate:
            toggle_translation();
            break;
        case MenuItem::Mute:
            toggle_muting();
            break;
        case MenuItem::ProfileInterview:
        case MenuItem::ProfileEveryday:
        case MenuItem::ModeConversation:
        case MenuItem::ModeSpeak:
        case MenuItem::ModeListen:
            return change_profile_or_mode(item);
        case MenuItem::Captions:
            captions_.toggle();
            break;
        case MenuItem::Test:
            start_translation_test();
            break;
        case MenuItem::Minutes:
            // The file on disk must hold everything said so far.
            if (transcript_) {
                transcript_->flush();
            }
            log("gerando a ata da última reunião...");
            if (deps_.start_minutes) {
                deps_.start_minutes(transcripts_folder(config_path_), deps_.getenv("GEMINI_API_KEY"));
            }
            break;
        case MenuItem::Settings:
            settings_.open();
            break;
        case MenuItem::Log:
            deps_.ui->open_file(log_path_);
            break;
        case MenuItem::Quit:
            return LoopAction::Exit;
    }
    return LoopAction::Continue;
}

// The only entry for events. Every lambda returns a `LoopAction`, because `std::visit` needs one
// common result type, and so decides whether the loop goes on.
LoopAction RunController::handle(const AppEvent& event) {
    return std::visit(Overloaded{
                          [&](const TrayIconEvent& e) {
                              if (e.kind == TrayIconEvent::Kind::LeftClickUp) {
                                  toggle_translation();
                              }
                              return LoopAction::Continue;
                          },
                          [&](const MenuEvent& e) { return on_menu(e.item); },
                          [&](const HotkeyEvent& e) {
                              // Releases are ignored, so pressing and letting go of a hotkey
                              // toggles once, not twice.
                              if (!e.pressed) {
                                  return LoopAction::Continue;
                              }
                              // The id is tested before it is read, as a hotkey that is not in use
                              // has none and must match nothing.
                              if (translate_hotkey_.id && *translate_hotkey_.id == e.id) {
                                  toggle_translation();
                              } else if (mute_hotkey_.id && *mute_hotkey_.id == e.id) {
                                  toggle_muting();
                              }
                              return LoopAction::Continue;
                          },
                          [&](const PipelineAppEvent& e) {
                              on_pipeline(e.event);
                              return LoopAction::Continue;
                          },
                          [&](const MinutesDone& e) {
                              on_minutes_done(e);
                              return LoopAction::Continue;
                          },
                          [&](const TestDone& e) {
                              on_test_done(e);
                              return LoopAction::Continue;
                          },
                          [&](const QuickPhrasesReady& e) {
                              on_quick_phrases(e);
                              return LoopAction::Continue;
                          },
                          [&](const ControlEvent& e) {
                              switch (e.kind) {
                                  case ControlEvent::Kind::Quit:
                                      return LoopAction::Exit;
                                  case ControlEvent::Kind::ToggleTranslation:
                                      toggle_translation();
                                      break;
                                  case ControlEvent::Kind::ToggleMute:
                                      toggle_muting();
                                      break;
                                  case ControlEvent::Kind::TranslationTest:
                                      start_translation_test();
                                      break;
                                  case ControlEvent::Kind::ShowWindow:
                                      // A second start: the control window, or else the settings.
                                      log("o Falandro foi aberto de novo: trazendo a janela para a frente");
                                      if (!deps_.ui->bring_forward()) {
                                          settings_.open();
                                      }
                                      break;
                              }
                              return LoopAction::Continue;
                          },
                          [&](const JobEvent& e) {
                              handle_job_result(e, JobResultContext{&settings_, deps_.ui, tray_exists_,
                                                                    &session_file_});
                              return LoopAction::Continue;
                          },
                          [&](const SettingsPageEvent& e) {
                              // A page that needs a restart goes out the same way as a profile
                              // change: through `leave`, with the configuration file read again by
                              // the new process.
                              return settings_.on_signal(e.signal) == SettingsOutcome::Restart
                                         ? LoopAction::Restart
                                         : LoopAction::Continue;
                          },
                          [&](const CaptionsPageEvent& e) {
                              captions_.on_signal(e.signal);
                              return LoopAction::Continue;
                          },
                      },
                      event);
}

// The order matters. Metrics are read while the pipelines still exist, and the transcript is
// flushed before its writer is destroyed. Routing is undone before the pipelines stop, so the call
// programs are back on their own devices by then. The restart comes last, once this process has
// let go of what the new one needs.
int RunController::leave(LoopAction how) {
    for (Direction d : {Direction::Outbound, Direction::Inbound}) {
        if (auto metrics = deps_.pipelines->session_metrics(d)) {
            log(fmt::format("[{}] métricas da sessão: {}", pipeline::label(d), *metrics));
        }
    }
    const bool restarting = how == LoopAction::Restart;
    log(restarting ? "reiniciando" : "saindo");
    if (transcript_) {
        transcript_->flush();
        transcript_.reset();
    }
    if (deps_.stop_routing) {
        deps_.stop_routing();
    }
    settings_.close();
    captions_.close();
    if (tray_exists_) {
        deps_.ui->remove_tray();
        tray_exists_ = false;
    }
    deps_.pipelines->stop();
    if (restarting) {
        // A failed restart is only logged: by now everything is shut down, so the process still
        // ends, with exit code 0.
        if (auto started = deps_.restart(config_path_); !started) {
            log(fmt::format("erro ao reiniciar: {}", started.error()));
        }
    }
    return 0;
}

// The handler is set before `on_loop_start`, so events posted by the start have somewhere to go.
// It holds references to `code` and `controller`, which stay valid because the loop runs inside
// this call.
int run_event_loop(RunController& controller, platform::EventChannel<AppEvent>& channel) {
    int code = 0;
    channel.set_handler([&](AppEvent event) {
        if (const LoopAction action = controller.handle(event); action != LoopAction::Continue) {
            // `leave` finishes the whole shutdown before `quit` is requested, so the exit code is
            // already set when `run` returns.
            code = controller.leave(action);
            channel.loop().quit();
        }
    });
    // The loop's first event: it runs before anything posted while the run was starting.
    controller.on_loop_start();
    channel.loop().run();
    return code;
}

}  // namespace vesk::app
