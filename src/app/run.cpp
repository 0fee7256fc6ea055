/*
 * Assembles one run of the program from its configuration and stays in the event loop until the
 * run ends. The start goes in a fixed order: configuration and log, instance lock, desktop and
 * event channel, devices and engines, pipelines, then the helpers around them and the controller.
 * Worker threads and callbacks reach the loop by posting events through copies of one proxy. The
 * long-lived parts are locals of `run` that point at one another, so their order of declaration is
 * also the reverse order of their teardown. An early return unwinds whatever was built so far.
 */
#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/ata/ata_jobs.h"
#include "app/config.h"
#include "app/device_choice.h"
#include "app/engine_builder.h"
#include "app/jobs/background_jobs.h"
#include "app/jobs/quick_phrases.h"
#include "app/jobs/transcript_writer.h"
#include "app/keys/key_source.h"
#include "app/keys/key_store.h"
#include "app/pipeline_controls.h"
#include "app/preflight/preflight.h"
#include "app/run_controller.h"
#include "app/ui/desktop_ui.h"
#include "app/ui/desktop_web_window.h"
#include "app/ui/hotkey_setup.h"
#include "audio/audio_backend.h"
#include "audio/audio_priority.h"
#include "audio/route/route_thread.h"
#include "common/app_log.h"
#include "common/utf8_path.h"
#include "engines/runtime.h"
#include "pipeline/duplex/interrupt_hook.h"
#include "pipeline/echo/system_echo_canceller.h"
#include "pipeline/pipeline_set.h"
#include "platform/browser.h"
#include "platform/desktop.h"
#include "platform/event_channel.h"
#include "platform/instance_control.h"
#include "platform/instance_lock.h"
#include "platform/program_start.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace vesk::app {

namespace {

using namespace std::chrono_literals;

// The tail and the switching choice go through the same helpers that `outbound_direction` uses, so
// the log shows the values the directions run with, not the raw configuration.
void log_speech_settings(AppLog& log, const Config& config) {
    log.line(config.neural_vad ? "detector de voz: volume + rede neural Silero (ruído não conta como fala)"
                               : "detector de voz: só o volume");
    log.line(config.economy ? fmt::format("modo econômico: só a fala vai ao motor (cauda de {} ms)",
                                          limited_economy_tail(config).count())
                            : std::string("qualidade máxima: o motor recebe o áudio contínuo"));
    log.line(parse_while_switching(config.while_switching) == WhileSwitching::Original
                 ? "sem motor (troca ou reconexão): passa a voz original"
                 : "sem motor (troca ou reconexão): o outro lado não ouve nada");
}

void log_mode(AppLog& log, DirectionMode mode) {
    switch (mode) {
        case DirectionMode::Conversation:
            log.line("modo: conversa (as duas direções)");
            break;
        case DirectionMode::SpeakOnly:
            log.line("modo: só falar (a minha voz traduzida; o outro lado não passa pelo VESK)");
            break;
        case DirectionMode::ListenOnly:
            log.line("modo: só ouvir (o que toca no cabo B chega traduzido no fone; microfone não é usado)");
            break;
    }
}

void log_interrupt(AppLog& log, InterruptMode mode) {
    switch (mode) {
        case InterruptMode::Off:
            log.line("interrupção: nada (a minha tradução segue por cima)");
            break;
        case InterruptMode::Duck:
            log.line("interrupção: abaixa a minha tradução enquanto o outro lado fala");
            break;
        case InterruptMode::Cut:
            log.line("interrupção: abaixa e, se o outro lado seguir falando, corta a minha tradução");
            break;
    }
}

// The user's voice: from the microphone to `output`, in the target language. `inbound_direction`
// starts from this result, so a setting added here also applies to the other side unless it is
// overridden there. The translation test starts from it as well.
pipeline::DirectionConfig outbound_direction(const Config& config, const audio::DeviceInfo& microphone) {
    pipeline::DirectionConfig d;
    d.capture_device = stream_device_query(config.mic, microphone);
    d.playback_device = config.output;
    d.language = config.target_language;
    d.gate_pre_roll = 300ms;
    // Without economy mode the tail keeps the default of `DirectionConfig`.
    if (config.economy) {
        d.economy_tail = limited_economy_tail(config);
    }
    d.max_gain_db = limited_mic_max_gain_db(config);
    d.start_translating = config.start_translating;
    d.automatic_gain = true;
    d.connect_at_start = true;
    d.pass_original_while_unavailable =
        parse_while_switching(config.while_switching) == WhileSwitching::Original;
    d.neural_detector = config.neural_vad;
    return d;
}

// The other side's voice: from `remote` to the headphones, in the user's own language. Pre-roll,
// economy tail, starting state, connection at start, the original voice while switching and the
// neural detector are taken over from the outbound set-up.
pipeline::DirectionConfig inbound_direction(const Config& config, const audio::DeviceInfo& headphones) {
    // The headphones stand in for the microphone argument here. The capture device this yields is
    // meaningless and must be replaced, as the next line does.
    pipeline::DirectionConfig d = outbound_direction(config, headphones);
    d.capture_device = config.remote;
    d.playback_device = stream_device_query(config.headphones, headphones);
    d.language = config.my_language;
    // The far end is not boosted.
    d.max_gain_db = 20.0f;
    d.automatic_gain = false;
    return d;
}

// The names the settings page lists; a listing that fails gives an empty list.
DeviceNames device_names(audio::AudioBackend& backend) {
    // Each kind is listed on its own, so a failed capture listing still leaves the playback names
    // filled, and the other way round.
    DeviceNames names;
    for (const auto kind : {audio::DeviceKind::Capture, audio::DeviceKind::Playback}) {
        auto& into = kind == audio::DeviceKind::Capture ? names.capture : names.playback;
        if (auto devices = backend.list_devices(kind)) {
            for (const auto& device : *devices) {
                into.push_back(device.name);
            }
        }
    }
    return names;
}

// What the settings page's requests reach: the background jobs, the saved sign-in and the key store.
SettingsServices settings_services(BackgroundJobs& jobs) {
    // The job callbacks hold `jobs` by reference, so the jobs must outlive whoever keeps this
    // structure; `run` declares them before the controller for that. Session and key callbacks
    // open their store anew at each call and so see what is on disk at that moment.
    SettingsServices s;
    s.start_login = [&jobs] { jobs.login(); };
    s.forget_session = []() -> std::expected<void, std::string> {
        SessionFile::for_user().remove();
        return {};
    };
    s.signed_in = [] { return SessionFile::for_user().load().has_value(); };
    s.start_update_check = [&jobs] { jobs.check_for_update(); };
    s.start_download = [&jobs](const SettingsRequest::UpdateDownload& d) {
        jobs.download_update(d.url, d.sha256, d.version);
    };
    s.open_link = [](const std::string& url) { return platform::open_in_browser(url); };
    s.update_keys = [](const SettingsRequest::Keys& keys) -> std::expected<StoredKeys, std::string> {
        const KeyStore store = KeyStore::for_user();
        // Clearing wins: a request with `clear` set and a new Gemini key deletes the store and
        // ignores that key. Otherwise a key that is not given stays as it was.
        auto done = keys.clear ? store.clear_keys() : store.set_keys(keys.gemini, keys.openai);
        if (!done) {
            return std::unexpected(done.error());
        }
        // Read back from the store after the change, so the page is told what was really kept. For
        // example, a blank key removes the stored one and comes back as false.
        return store.stored();
    };
    s.stored_keys = [] { return KeyStore::for_user().stored(); };
    return s;
}

}  // namespace

// Starts the program again for the same configuration; the new process waits for this one to let go.
std::expected<void, std::string> restart_program(const std::filesystem::path& config_path) {
    // When the system does not tell the executable's path, the bare program name is used instead.
    const auto exe = platform::executable_path();
    auto started = platform::spawn_program(exe ? exe->string() : std::string("falandro"),
                                           {"--restarted", "--config", utf8_of(config_path)});
    if (!started) {
        return std::unexpected(started.error());
    }
    return {};
}

// Returns the event loop's exit code, 0 when a running instance took over, or the text of the
// failure that stopped the start. Not every failure stops it: a missing inbound side, routing
// destination or transcript leaves the run going without that part.
std::expected<int, std::string> run(const std::filesystem::path& config_path, const RunOptions& options) {
    // Before any thread exists, so that only the control's thread ever receives a request.
    platform::prepare_instance_control_before_threads();

    // No log is open yet at this point, so a configuration that fails to load is reported through
    // the returned error alone.
    auto loaded = load_config(config_path);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    const Config config = std::move(*loaded);
    const auto config_dir = config_folder(config_path);
    const AppLogPtr log = AppLog::open(config_dir / "falandro.log");
    // Set before the engine runtime exists, whose threads call `raise_engine_thread` when they are
    // set up.
    audio::set_priority_log(log);
    log->line(fmt::format("Falandro iniciando — config {} | idioma {} | saída {} | motor {}",
                          utf8_of(config_path), config.target_language, config.output, config.engine));

    // One warning for each refused name. The loader has already reduced the names to characters
    // fit for the log.
    for (const auto& name : options.dotenv_ignored) {
        log->line(
            fmt::format("aviso: {} não define {}: ali valem só as chaves de API e os ajustes VESK_* de "
                        "áudio",
                        utf8_of(options.dotenv_file.value_or(".env")), name));
    }

    // An ordinary start does not wait for the lock. A restarted one allows up to 30 s, because the
    // process that launched it still holds the lock until its own teardown gets that far.
    auto instance = platform::InstanceLock::acquire(config_dir, options.restarted ? 30s : 0s);
    if (!instance) {
        // Started again from a desktop, as a desktop program is: the running one shows its window instead.
        // Without a display (a terminal, a service) it stays a refusal.
        const bool from_desktop = platform::started_on_a_desktop();
        // A restarted process does not look for a running instance: the one it would find may be
        // the very process that is leaving, and handing over to that would end with no program at
        // all.
        const auto running =
            options.restarted || !from_desktop ? std::nullopt : platform::running_instance(config_dir);
        // If the request cannot be delivered, control falls through to the lock's own error
        // instead of reporting a success.
        if (running &&
            platform::send_to_running_instance(config_dir, platform::InstanceRequest::ShowWindow)) {
            std::fputs(fmt::format("o Falandro já está rodando com esta configuração (processo {}); a janela "
                                   "dele vem para a frente\n",
                                   *running)
                           .c_str(),
                       stdout);
            return 0;
        }
        return std::unexpected(instance.error());
    }

    // The loop's inbox exists from here on, so that events of the start wait for the loop. The desktop's
    // toolkit starts before any thread does.
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop(log);
    // The channel is tied to the desktop's loop, so the desktop is declared first and destroyed
    // after it. The proxy is copied into each callback below, which lets them post without holding
    // a reference to the channel.
    platform::EventChannel<AppEvent> channel(desktop->loop());
    const platform::EventProxy<AppEvent> proxy = channel.proxy();

    std::unique_ptr<audio::AudioBackend> backend = audio::make_system_backend();
    // The outbound set-up is built from this device in each mode, so the start ends here when none
    // can be chosen.
    auto microphone = choose_microphone(*backend, config.mic, *log);
    if (!microphone) {
        return std::unexpected(microphone.error());
    }

    // A non-empty `engines` list replaces the single `engine`; the two are not merged. With an
    // empty list and the engine "a", the queue is built from just "a".
    const std::vector<std::string> outbound_names =
        config.engines.empty() ? std::vector<std::string>{config.engine} : config.engines;
    auto outbound_engine = build_engine_queue(outbound_names, config.engine_strategy, *log);
    if (!outbound_engine) {
        return std::unexpected(outbound_engine.error());
    }
    log->line(fmt::format("motor: {}", (*outbound_engine)->name()));
    // Both directions share one engine unless `engines_inbound` names others. An inbound queue
    // that cannot be built ends the start, unlike missing headphones, which merely turn the
    // inbound side off.
    engines::EnginePtr inbound_engine = *outbound_engine;
    if (!config.engines_inbound.empty()) {
        auto built = build_engine_queue(config.engines_inbound, config.engine_strategy, *log);
        if (!built) {
            return std::unexpected(built.error());
        }
        inbound_engine = *built;
        log->line(fmt::format("motor da entrada (o que eu ouço): {}", inbound_engine->name()));
    }

    {
        // Joins the names of both directions for the notes; a name in both lists is passed twice.
        std::vector<std::string> all_names = outbound_names;
        all_names.insert(all_names.end(), config.engines_inbound.begin(), config.engines_inbound.end());
        for (const auto& note : service_origin_notes(all_names)) {
            log->line(note);
        }
    }

    // The translated voice passes through these threads on its way to the headphones and the cable.
    engines::Runtime runtime(2, [] { audio::raise_engine_thread(); });

    log_speech_settings(*log, config);
    const DirectionMode mode = direction_mode(config);
    log_mode(*log, mode);

    // Empty when no headphones could be chosen. Three later steps depend on it: the inbound
    // direction is left out, the translation test does nothing, and the controller is told there
    // are none.
    std::optional<audio::DeviceInfo> headphones;
    EchoDecision echo;
    if (mode != DirectionMode::SpeakOnly) {
        if (auto chosen = choose_headphones(*backend, config.headphones, *log); chosen) {
            headphones = *chosen;
            echo = mode == DirectionMode::ListenOnly ? echo_for_listen_only()
                                                     : decide_echo(config.echo_guard, headphones->name);
            // The canceller may not exist on this system. The decision is replaced before it is
            // logged and before the pipeline configuration takes it, so both show the protection
            // that can really be had.
            if (echo.echo == pipeline::EchoProtection::GateAndCanceller &&
                !pipeline::system_echo_canceller()) {
                echo = echo_without_canceller(headphones->name);
            }
            log->line(echo.log_line);
            if (mode == DirectionMode::Conversation) {
                log_interrupt(*log, parse_interrupt(config.interrupt));
            }
        } else {
            log->line(fmt::format("aviso: entrada desligada: {}", chosen.error()));
        }
    } else if (auto chosen = choose_headphones(*backend, config.headphones, *log); chosen) {
        // Only the translation test uses them in this mode.
        headphones = *chosen;
    }

    // `raise_priority` is set here and not in the direction builders, so a translation test, which
    // builds its own direction, keeps the default.
    pipeline::PipelineConfig pipeline_config;
    pipeline_config.outbound = outbound_direction(config, *microphone);
    if (headphones && mode != DirectionMode::SpeakOnly) {
        pipeline_config.inbound = inbound_direction(config, *headphones);
    }
    pipeline_config.outbound.raise_priority = true;
    if (pipeline_config.inbound) {
        pipeline_config.inbound->raise_priority = true;
    }
    pipeline_config.mode = mode;
    pipeline_config.echo = echo.echo;
    // Reacting to an interruption needs the other side's speech as well as the user's, so the
    // setting has no effect outside conversation mode. The log line above follows the same
    // condition.
    pipeline_config.interrupt =
        mode == DirectionMode::Conversation ? parse_interrupt(config.interrupt) : InterruptMode::Off;
    pipeline::StartExtensions extensions;
    // Hands pipeline events over to the loop, so the controller handles them there and not on the
    // thread that raised them.
    extensions.event_sink = [proxy](pipeline::DirectedEvent e) {
        proxy.post(PipelineAppEvent{std::move(e)});
    };
    extensions.make_interrupt_hook = pipeline::make_interrupt_hook;
    extensions.make_echo_canceller = pipeline::system_echo_canceller();
    auto started = pipeline::PipelineSet::start(pipeline_config, *backend, *outbound_engine, inbound_engine,
                                                runtime, extensions);
    if (!started) {
        // A second attempt makes sense only if there is an inbound side to drop and the mode can
        // do without it. In conversation mode with a failing `remote` device, the first start
        // fails, the inbound side is removed and the outbound one starts alone. If the outbound
        // side was at fault, the second start fails too and its error is the one returned.
        if (mode == DirectionMode::ListenOnly || !pipeline_config.inbound) {
            return std::unexpected(started.error().display());
        }
        log->line(fmt::format("aviso: entrada desligada: {}", started.error().display()));
        pipeline_config.inbound.reset();
        started = pipeline::PipelineSet::start(pipeline_config, *backend, *outbound_engine, inbound_engine,
                                               runtime, extensions);
        if (!started) {
            return std::unexpected(started.error().display());
        }
    }
    // Taken only now, because the retry above assigns a new value to `started`.
    pipeline::PipelineSet& pipelines = *started;
    log->line(
        pipelines.inbound() != nullptr
            ? fmt::format("entrada ativa: {} → fone, tradução para {}", config.remote, config.my_language)
            : std::string("só a saída: a voz do outro lado não passa pelo VESK"));
    // Where call programs are sent: without `output` there is nowhere, and the routing only undoes leftovers.
    audio::RouteTargets route_targets;
    // On failure the targets stay as default-constructed. The warning appears only if apps were
    // configured for routing; otherwise nobody asked for a destination.
    if (auto targets = backend->route_targets(config.output, config.remote); targets) {
        route_targets = *targets;
    } else if (!config.route_apps.empty()) {
        log->line(fmt::format("aviso: roteamento por app sem destino: {}", targets.error().display_text()));
    }
    // Two clocks on purpose: the steady one marks the session's start for the elapsed times of the
    // entries, the system one gives the file its name. The result may be null, and the run goes on
    // without a transcript.
    std::unique_ptr<TranscriptWriter> transcript = open_session_transcript(
        config_path, config, *log, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    audio::RouteThreadOptions routing_options;
    routing_options.route_apps = config.route_apps;
    routing_options.targets = route_targets;
    routing_options.state_path = config_dir / "routing.state";
    routing_options.log = log;
    // Started after the pipelines, so call programs are not moved to the devices while nothing is
    // serving them. The controller can stop it earlier through `stop_routing`.
    audio::RouteThread routing(std::move(routing_options));

    std::optional<QuickPhrasesJob> quick_phrases;
    if (config.quick_phrases) {
        quick_phrases.emplace(config_dir, config.target_language, config.my_language,
                              [proxy](AppEvent e) { proxy.post(std::move(e)); });
    }
    // Requests from other processes become events of the same meaning. The callback does nothing
    // but post, so the run's state is touched on the loop and needs no lock here.
    platform::InstanceControl control(config_dir, [proxy](platform::InstanceRequest request) {
        switch (request) {
            case platform::InstanceRequest::Quit:
                proxy.post(ControlEvent{ControlEvent::Kind::Quit});
                break;
            case platform::InstanceRequest::ToggleTranslation:
                proxy.post(ControlEvent{ControlEvent::Kind::ToggleTranslation});
                break;
            case platform::InstanceRequest::ToggleMute:
                proxy.post(ControlEvent{ControlEvent::Kind::ToggleMute});
                break;
            case platform::InstanceRequest::TranslationTest:
                proxy.post(ControlEvent{ControlEvent::Kind::TranslationTest});
                break;
            case platform::InstanceRequest::ShowWindow:
                proxy.post(ControlEvent{ControlEvent::Kind::ShowWindow});
                break;
        }
    });

    // Success and failure travel in the same event: a path or an error text.
    AtaJobs minutes_jobs([proxy](std::expected<std::filesystem::path, std::string> result) {
        proxy.post(MinutesDone{std::move(result)});
    });
    // The translation test: from the run's microphone to its headphones, with the run's engine.
    std::unique_ptr<TranslationTestJob> test_job;
    // Captures the locals by reference, and the set-up holds plain pointers to the back end and
    // the runtime. `test_job` is declared after both, so its destructor ends the test and joins
    // its thread while they still exist.
    const auto start_test = [&] {
        if (!headphones) {
            return;
        }
        TranslationTestSetup setup;
        setup.backend = backend.get();
        setup.engine = *outbound_engine;
        setup.runtime = &runtime;
        // Built afresh from the configuration, then turned towards the headphones. Translation is
        // forced on even if the run starts paused, and the original voice is kept out so that it
        // cannot be taken for a translation.
        setup.direction = outbound_direction(config, *microphone);
        setup.direction.playback_device = headphones->id;
        setup.direction.start_translating = true;
        setup.direction.pass_original_while_unavailable = false;
        setup.make_estimator = pipeline_config.make_voice_estimator;
        test_job.reset();  // the previous test has already posted its result
        // The reset above must stay separate: assigning alone would start the new thread before
        // the old job was destroyed, and two tests could share the microphone and the headphones.
        test_job = std::make_unique<TranslationTestJob>(std::move(setup),
                                                        [proxy](AppEvent e) { proxy.post(std::move(e)); });
    };

    DesktopUi ui(*desktop, [proxy](AppEvent e) { proxy.post(std::move(e)); });
    // The manager must exist before the hotkeys are registered. Failing to create it ends the
    // start, while the outcome of each registration is not checked here but handed to the
    // controller.
    if (auto manager = ui.create_hotkey_manager(); !manager) {
        return std::unexpected(manager.error());
    }
    const HotkeyRegistration translate_hotkey =
        register_configured_hotkey(ui, *log, config.hotkey, HotkeyRole::Translate);
    const HotkeyRegistration mute_hotkey =
        register_configured_hotkey(ui, *log, config.mute_hotkey, HotkeyRole::Mute);
    PipelineControls controls(pipelines);
    // Before the controller, which hands the settings page's requests to the jobs.
    BackgroundJobs jobs([proxy](JobEvent e) { proxy.post(AppEvent{std::move(e)}); });
    // The dependencies are raw pointers and references to the locals above. Declared last, the
    // controller is destroyed first, before anything it can call. Its `getenv` reads the run's key
    // table, so keys changed on the settings page count at once, and `list_devices` asks the back
    // end again at each call.
    RunController controller(config_path, config,
                             RunControllerDeps{
                                 .log = log,
                                 .ui = &ui,
                                 .pipelines = &controls,
                                 .post = [proxy](AppEvent e) { proxy.post(std::move(e)); },
                                 .restart = restart_program,
                                 .getenv = [](const std::string& name) { return key_source::get(name); },
                                 .stop_routing = [&routing] { routing.stop(); },
                                 .now = [] { return std::chrono::steady_clock::now(); },
                                 .start_minutes =
                                     [&minutes_jobs](const std::filesystem::path& folder,
                                                     std::optional<std::string> api_key) {
                                         minutes_jobs.start(folder, std::move(api_key));
                                     },
                                 .start_translation_test = start_test,
                                 .open_window = web_window_factory(
                                     [&desktop](platform::WebViewWindowOptions o) {
                                         return desktop->open_web_view(std::move(o));
                                     }),
                                 .open_captions_window = desktop->captions_window_opener(),
                                 .list_devices = [&backend] { return device_names(*backend); },
                                 .settings_services = settings_services(jobs),
                             },
                             translate_hotkey, mute_hotkey, headphones.has_value());
    // The controller owns the transcript from here on; the local pointer is null afterwards.
    controller.set_transcript(std::move(transcript));
    // The menu is built from the controller's state, so it cannot come earlier. The pipelines are
    // already running by now, and a failure here stops them as the locals are unwound.
    if (auto menu = ui.build_menu(controller.menu()); !menu) {
        return std::unexpected(menu.error());
    }
    // Both jobs may finish before the loop runs; their events wait in the channel.
    jobs.refresh_session_if_due();
    jobs.check_for_update();

    // Blocks until the run ends. The locals then go in reverse order: controller, jobs and
    // interface first, later the pipelines, the engine runtime and the desktop, and after them the
    // instance lock. A restarted process waiting for that lock therefore gets it once the devices
    // have been let go.
    return run_event_loop(controller, channel);
}

}  // namespace vesk::app
