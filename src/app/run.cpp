#include "app/run.h"

#include <spawn.h>

#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/config.h"
#include "app/device_choice.h"
#include "app/engine_builder.h"
#include "audio/audio_backend.h"
#include "common/app_log.h"
#include "engines/runtime.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/signal_watcher.h"

extern char** environ;

namespace vesk::app {

namespace {

using namespace std::chrono_literals;

void log_speech_settings(AppLog& log, const Config& config) {
    log.line(config.neural_vad ? "detector de voz: volume + rede neural do WebRTC (ruído não conta como fala)"
                               : "detector de voz: só o volume");
    log.line(config.economy ? fmt::format("modo econômico: só a fala vai ao motor (cauda de {} ms)",
                                          config.economy_tail_ms)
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

}  // namespace

// Starts the program again for the same configuration; the new process waits for this one to let go.
std::expected<void, std::string> restart_program(const std::filesystem::path& config_path) {
    const auto exe = platform::executable_path();
    std::string program = exe ? exe->string() : std::string("falandro");
    std::string restarted = "--restarted";
    std::string config_flag = "--config";
    std::string path = config_path.string();
    char* argv[] = {program.data(), restarted.data(), config_flag.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int rc = exe ? ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ)
                       : ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        return std::unexpected(std::string(std::strerror(rc)));
    }
    return {};
}

std::expected<int, std::string> run(const std::filesystem::path& config_path, const RunOptions& options) {
    // Before any thread exists, so that only the watcher thread ever receives them.
    platform::block_control_signals();

    auto loaded = load_config(config_path);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    const Config config = std::move(*loaded);
    const auto config_dir =
        config_path.parent_path().empty() ? std::filesystem::path(".") : config_path.parent_path();
    const AppLogPtr log = AppLog::open(config_dir / "falandro.log");
    log->line(fmt::format("Falandro iniciando — config {} | idioma {} | saída {} | motor {}",
                          config_path.string(), config.target_language, config.output, config.engine));

    auto instance = platform::InstanceLock::acquire(config_dir, options.restarted ? 30s : 0s);
    if (!instance) {
        return std::unexpected(instance.error());
    }

    std::unique_ptr<audio::AudioBackend> backend = audio::make_system_backend();
    auto microphone = choose_microphone(*backend, config.mic, *log);
    if (!microphone) {
        return std::unexpected(microphone.error());
    }

    const std::vector<std::string> outbound_names =
        config.engines.empty() ? std::vector<std::string>{config.engine} : config.engines;
    auto outbound_engine = build_engine_queue(outbound_names, config.engine_strategy, *log);
    if (!outbound_engine) {
        return std::unexpected(outbound_engine.error());
    }
    log->line(fmt::format("motor: {}", (*outbound_engine)->name()));
    engines::EnginePtr inbound_engine = *outbound_engine;
    if (!config.engines_inbound.empty()) {
        auto built = build_engine_queue(config.engines_inbound, config.engine_strategy, *log);
        if (!built) {
            return std::unexpected(built.error());
        }
        inbound_engine = *built;
        log->line(fmt::format("motor da entrada (o que eu ouço): {}", inbound_engine->name()));
    }

    engines::Runtime runtime(2);

    log_speech_settings(*log, config);
    const DirectionMode mode = direction_mode(config);
    log_mode(*log, mode);

    std::optional<audio::DeviceInfo> headphones;
    EchoDecision echo;
    if (mode != DirectionMode::SpeakOnly) {
        if (auto chosen = choose_headphones(*backend, config.headphones, *log); chosen) {
            headphones = *chosen;
            echo = mode == DirectionMode::ListenOnly ? echo_for_listen_only()
                                                     : decide_echo(config.echo_guard, headphones->name);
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

    // The direction pipelines are not part of this build yet: stop here, saying so, rather than pretend.
    return std::unexpected(
        std::string("esta versão ainda não traduz: os dispositivos e o motor foram escolhidos, "
                    "mas as direções de voz ainda não existem"));
}

}  // namespace vesk::app
