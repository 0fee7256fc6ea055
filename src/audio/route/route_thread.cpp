#include "audio/route/route_thread.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "audio/platform_words.h"
#include "audio/route/app_router.h"
#include "audio/route/route_names.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace vesk::audio {
namespace {

void log_line(const RouteThreadOptions& options, const std::string& line) {
    if (options.log) {
        options.log->line(line);
    }
}

std::uint32_t this_process() {
    return static_cast<std::uint32_t>(platform::current_process_id());
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

const char* target_word(const std::optional<std::string>& target) {
    return target ? "cabo do VESK" : "sem mudança";
}

}  // namespace

void run_routing(const RouteThreadOptions& options, const std::stop_token& stop) {
    const std::vector<std::string> names = route_names(options.route_apps);
    auto server = options.connect ? options.connect() : connect_system_routing_server();
    if (!server) {
        if (!names.empty()) {
            log_line(options,
                     fmt::format("aviso: roteamento por app indisponível ({}). Configure o app de chamada "
                                 "manualmente ({}).",
                                 server.error().display_text(), platform_words::kPerAppMixer));
        }
        return;
    }
    AppRouter router(options.state_path, std::move(*server),
                     options.own_pid != 0 ? options.own_pid : this_process(), options.settle);

    if (auto undone = router.undo_leftovers(); !undone) {
        log_line(options, fmt::format("aviso: não deu para desfazer o roteamento anterior: {}",
                                      undone.error().display_text()));
    } else if (*undone > 0) {
        log_line(options,
                 fmt::format("roteamento: desfeitas {} preferências que sobraram de uma execução anterior",
                             *undone));
    }
    // Without a cable to send them to (no `output`), only the leftovers are undone.
    if (names.empty() || (!options.targets.microphone && !options.targets.speaker)) {
        return;
    }
    log_line(options,
             fmt::format("roteamento por app ligado para {} (microfone → {}, alto-falante → {})", join(names),
                         target_word(options.targets.microphone), target_word(options.targets.speaker)));

    std::optional<std::string> last_error;
    const auto report = [&](const std::vector<RoutedProcess>& routed) {
        for (const auto& p : routed) {
            log_line(options, fmt::format("roteado: {} (pid {})", p.executable, p.pid));
        }
    };
    while (!stop.stop_requested()) {
        auto routed = router.route_tick(names, options.targets);
        if (routed) {
            report(*routed);
            last_error.reset();
        } else {
            const std::string text = routed.error().display_text();
            if (text != last_error) {
                log_line(options, fmt::format("aviso: roteamento por app: {}", text));
            }
            last_error = text;
        }
        // Between ticks, the streams a routed program opens are routed as soon as the server tells.
        const auto next_tick = std::chrono::steady_clock::now() + options.tick;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < next_tick) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                next_tick - std::chrono::steady_clock::now());
            const auto events = router.server().wait_for_streams(
                std::clamp(left, std::chrono::milliseconds(1), options.wait_slice));
            if (!events.empty()) {
                report(router.route_new_streams(events, names, options.targets));
            }
        }
    }

    const auto failures = router.restore_all();
    for (const auto& failure : failures) {
        log_line(options, fmt::format("aviso: não deu para desfazer o roteamento de {}", failure));
    }
    if (failures.empty()) {
        log_line(options, "roteamento: apps de chamada devolvidos aos dispositivos de antes");
    }
}

RouteThread::RouteThread(RouteThreadOptions options) : options_(std::move(options)) {
    thread_ = std::jthread([this](std::stop_token stop) {
        platform::name_this_thread("vesk-route");
        run_routing(options_, stop);
    });
}

RouteThread::~RouteThread() {
    stop();
}

void RouteThread::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace vesk::audio
