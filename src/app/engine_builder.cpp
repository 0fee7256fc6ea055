/*
 * Turns the configured engine names into one engine that the caller can use without knowing how
 * many stand behind it. Each name is normalised, looked up in a table of factories and built; a
 * factory reads its own key and origin and reports problems as text. The engines that could be
 * built are gathered with their prices, and a router is put over them only when there are at least
 * two. A separate function reports which configured services have had their origin changed through
 * the environment.
 */
#include "app/engine_builder.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/config.h"
#include "app/keys/key_source.h"
#include "common/env.h"
#include "common/text.h"
#include "engines/echo_engine.h"
#include "engines/gemini/gemini_engine.h"
#include "engines/gemini/gemini_ws_connector.h"
#include "engines/openai/openai_engine.h"
#include "engines/openai/openai_settings.h"
#include "engines/router/engine_router.h"

namespace vesk::app {
namespace {

// Per-minute prices of the services; the local echo costs nothing and has no table.
std::optional<engines::PriceTable> price_for(std::string_view name) {
    // Names are compared exactly, so the caller must pass them already trimmed and lower-cased,
    // spelled like the factory keys. A name without a match here goes into the queue with no
    // price.
    if (name == "openai") {
        return engines::PriceTable{0.034, {}};
    }
    if (name == "gemini") {
        return engines::PriceTable{0.0368, {}};
    }
    return std::nullopt;
}

// The key as the services need it: present, not empty and valid UTF-8, without the spaces or line end a
// paste may leave around it (they would travel with the key and escape masking).
std::expected<std::string, engines::EngineError> read_key(const std::string& variable) {
    auto value = key_source::get(variable);
    if (!value) {
        return std::unexpected(engines::EngineError::missing_config(variable));
    }
    std::string key(text::trim(*value));
    if (key.empty() || !text::is_valid_utf8(key)) {
        // A blank or malformed key gives the same error as an absent one, so the user is told to
        // define the variable in each case.
        return std::unexpected(engines::EngineError::missing_config(variable));
    }
    return key;
}

EngineBuild build_openai() {
    const auto key = read_key("OPENAI_API_KEY");
    if (!key) {
        // The key is checked before the origin, so when both are wrong the message speaks only of
        // the key.
        return std::unexpected(engine_build_failure(key.error(), "OPENAI_API_KEY"));
    }
    // The key comes from the run's key source; only the origin comes from the environment.
    const auto base = env::get_nonblank_from_process("VESK_OPENAI_BASE");
    auto url = engines::openai_url_for_origin(base ? std::string_view(*base)
                                                   : engines::OpenAiSettings::kDefaultOrigin);
    if (!url) {
        return std::unexpected(engine_build_failure(url.error(), "VESK_OPENAI_BASE"));
    }
    engines::OpenAiSettings settings;
    settings.api_key = *key;
    settings.url = std::move(*url);
    return std::make_shared<engines::OpenAiEngine>(std::move(settings));
}

EngineBuild build_gemini() {
    const auto key = read_key("GEMINI_API_KEY");
    if (!key) {
        return std::unexpected(engine_build_failure(key.error(), "GEMINI_API_KEY"));
    }
    auto settings = engines::gemini_settings_from_environment(*key);
    if (!settings) {
        // The settings report their problem as plain text, which is wrapped in an EngineError so
        // that this failure reads like the others. The message names the origin variable because
        // the key has already passed its check.
        return std::unexpected(
            engine_build_failure(engines::EngineError::missing_config(settings.error()), "VESK_GEMINI_BASE"));
    }
    return std::make_shared<engines::GeminiEngine>(std::move(*settings),
                                                   std::make_shared<engines::GeminiWsConnector>());
}

}  // namespace

std::string engine_build_failure(const engines::EngineError& error, std::string_view key_variable) {
    return fmt::format("{}. Defina {} no ambiente ou no .env", error.display(), key_variable);
}

EngineBuilderDeps default_engine_builder_deps() {
    EngineBuilderDeps deps;
    // The factories are stored, not run: keys and origins are read when a queue is built, so each
    // build sees the values of that moment.
    deps.factories.emplace("openai", build_openai);
    deps.factories.emplace("gemini", build_gemini);
    deps.factories.emplace("echo", []() -> EngineBuild {
        return std::make_shared<engines::EchoEngine>(engines::EchoEngine::kDefaultDelay);
    });
    return deps;
}

EngineBuild build_engine_queue(const std::vector<std::string>& names, std::string_view strategy,
                               AppLog& log) {
    return build_engine_queue(names, strategy, log, default_engine_builder_deps());
}

// For example, with {"openai", "echo"} and no OpenAI key, the first name is logged and skipped,
// the second is built, and the echo engine is returned directly without a router. A name given
// twice is built twice and takes two places in the queue.
EngineBuild build_engine_queue(const std::vector<std::string>& names, std::string_view strategy, AppLog& log,
                               const EngineBuilderDeps& deps) {
    std::vector<engines::EngineQueueEntry> entries;
    std::string last_failure;
    for (const auto& configured : names) {
        const std::string name = text::trim_lower(configured);
        // The lambda gives an unknown name and a failed factory the same result type, so both
        // follow the single failure path below.
        EngineBuild built = [&]() -> EngineBuild {
            const auto factory = deps.factories.find(name);
            if (factory == deps.factories.end()) {
                return std::unexpected(fmt::format("motor desconhecido: \"{}\"", name));
            }
            return factory->second();
        }();
        if (!built) {
            // This counts the configured names, not the engines still standing. With one name
            // there is nothing to fall back on, so its error goes to the caller without a log
            // line.
            if (names.size() < 2) {
                return std::unexpected(std::move(built.error()));
            }
            log.line(fmt::format("aviso: motor \"{}\" fora da fila: {}", configured, built.error()));
            last_failure = std::move(built.error());
            continue;
        }
        entries.push_back({price_for(name), std::move(*built)});
    }

    // Reached when each name failed, and the caller then gets the error of the last one; the
    // earlier ones are in the log. An empty list of names also ends here, with an empty error
    // text.
    if (entries.empty()) {
        return std::unexpected(std::move(last_failure));
    }
    if (entries.size() == 1) {
        // The explicit move is needed because the engine is a member of a vector element, which a
        // plain return would copy.
        return std::move(entries.front().engine);
    }
    const auto order = parse_engine_strategy(strategy) == EngineStrategy::Cheapest
                           ? engines::RouterStrategy::Cheapest
                           : engines::RouterStrategy::Ordered;
    return std::make_shared<engines::EngineRouter>(std::move(entries), order, deps.clock);
}

std::vector<std::string> service_origin_notes(const std::vector<std::string>& names) {
    static constexpr std::pair<std::string_view, std::string_view> kOrigins[] = {
        {"openai", "VESK_OPENAI_BASE"}, {"gemini", "VESK_GEMINI_BASE"}};
    std::vector<std::string> notes;
    // Looping over the services rather than over the names keeps the notes free of duplicates and
    // in a fixed order: {"gemini", "OpenAI", "openai"} gives at most one line for openai, then one
    // for gemini.
    for (const auto& [engine, variable] : kOrigins) {
        const bool configured = std::any_of(names.begin(), names.end(),
                                            [&](const std::string& n) { return text::trim_lower(n) == engine; });
        if (!configured) {
            continue;
        }
        if (const auto origin = env::get_nonblank_from_process(std::string(variable))) {
            notes.push_back(fmt::format("aviso: motor {} usa a origem {} ({})", engine, text::trim(*origin), variable));
        }
    }
    return notes;
}

}  // namespace vesk::app
