/*
 * Runs the whole life of the routing on one thread: create the router, undo leftovers, tick until
 * stopped, restore. RouteThread owns that thread and the options it reads, and run_routing does
 * the work through the Router interface. Failures become log lines and do not leave the thread, so
 * a failed tick is simply followed by the next one.
 */
#include "audio/route/route_thread.h"

#include <optional>

#include <fmt/format.h>

#include "audio/platform_words.h"
#include "audio/route/route_names.h"
#include "platform/thread_name.h"

namespace vesk::audio {
namespace {

void log_line(const RouteThreadOptions& options, const std::string& line) {
    if (options.log) {
        options.log->line(line);
    }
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
    auto router = options.router ? options.router() : make_system_router(options);
    if (!router) {
        // With no programs configured nobody expects routing, so a missing router goes unreported.
        if (!names.empty()) {
            log_line(options,
                     fmt::format("aviso: roteamento por app indisponível ({}). Configure o app de chamada "
                                 "manualmente ({}).",
                                 router.error().display_text(), platform_words::kPerAppMixer));
        }
        return;
    }
    Router& r = **router;

    // Must run before the first tick, which would otherwise take a leftover cable for the app's
    // own device and rewrite the state file. A failure here is logged and does not prevent
    // routing.
    if (auto undone = r.undo_leftovers(); !undone) {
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
    const Router::Report report = [&](const std::vector<RoutedProcess>& routed) {
        for (const auto& p : routed) {
            log_line(options, fmt::format("roteado: {} (pid {})", p.executable, p.pid));
        }
    };
    while (!stop.stop_requested()) {
        auto routed = r.route_tick(names, options.targets);
        if (routed) {
            report(*routed);
            last_error.reset();
        } else {
            const std::string text = routed.error().display_text();
            // Logs an error only when its text changes: A, A, B gives two lines. An empty
            // last_error differs from every text, so the first error is logged, as is one that
            // returns after a good tick.
            if (text != last_error) {
                log_line(options, fmt::format("aviso: roteamento por app: {}", text));
            }
            last_error = text;
        }
        // The deadline counts from the end of the tick, so a slow tick delays the next one instead
        // of overlapping it.
        r.wait_for_tick(std::chrono::steady_clock::now() + options.tick, stop, names, options.targets,
                        report);
    }

    const auto failures = r.restore_all();
    for (const auto& failure : failures) {
        log_line(options, fmt::format("aviso: não deu para desfazer o roteamento de {}", failure));
    }
    if (failures.empty()) {
        log_line(options, "roteamento: apps de chamada devolvidos aos dispositivos de antes");
    }
}

// The thread starts in the body, once options_ is initialised, and keeps using this object until
// it is joined.
RouteThread::RouteThread(RouteThreadOptions options) : options_(std::move(options)) {
    thread_ = std::jthread([this](std::stop_token stop) {
        platform::name_this_thread("vesk-route");
        run_routing(options_, stop);
    });
}

RouteThread::~RouteThread() {
    stop();
}

// Blocks until run_routing has restored the apps and returned, so it must not be called from the
// routing thread. After the join the thread is no longer joinable, which makes a second call, such
// as the destructor's, do nothing.
void RouteThread::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

}  // namespace vesk::audio
