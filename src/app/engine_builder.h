#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_log.h"
#include "engines/engine.h"
#include "engines/engine_error.h"
#include "engines/router/router_clock.h"

namespace vesk::app {

// An engine, or the text saying why it could not be built.
using EngineBuild = std::expected<engines::EnginePtr, std::string>;

// Builds one engine by name, reading whatever key it needs from the environment.
using EngineFactory = std::function<EngineBuild()>;

// What build_engine_queue builds with; tests swap the factories and the router's clock.
struct EngineBuilderDeps {
    // By trimmed, lower-cased engine name; a name without a factory is an unknown engine.
    std::map<std::string, EngineFactory, std::less<>> factories;
    engines::RouterClock clock = engines::RouterClock::system();
};

// The engines of this build: "echo", and "openai" and "gemini" with their key checks.
EngineBuilderDeps default_engine_builder_deps();

// "<error>. Defina <VARIABLE> no ambiente ou no .env": an engine that could not be built, and how to fix it.
std::string engine_build_failure(const engines::EngineError& error, std::string_view key_variable);

// The engine for one direction, from the configured engine names: the engine itself when exactly one can be
// built, a router over them otherwise (ordered by `strategy`: "cheapest", "barato" or "mais-barato" order
// by price, anything else keeps the configured order). With two or more names, names that fail are logged
// and left out; with a single name its failure is the result.
EngineBuild build_engine_queue(const std::vector<std::string>& names, std::string_view strategy, AppLog& log,
                               const EngineBuilderDeps& deps);
EngineBuild build_engine_queue(const std::vector<std::string>& names, std::string_view strategy, AppLog& log);

// One line per engine among `names` whose service origin the user's environment moved off the public one
// ("aviso: motor openai usa a origem http://127.0.0.1:8080 (VESK_OPENAI_BASE)"), each engine once, for the
// log at start: keys then travel somewhere other than the service, which the user should see.
std::vector<std::string> service_origin_notes(const std::vector<std::string>& names);

}  // namespace vesk::app
