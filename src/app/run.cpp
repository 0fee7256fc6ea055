#include "app/run.h"

#include <fmt/format.h>

#include "app/config.h"
#include "common/app_log.h"

namespace vesk::app {

std::string run(const std::filesystem::path& config_path) {
    auto config = load_config(config_path);
    if (!config) {
        return config.error();
    }
    auto log = AppLog::open(config_path.parent_path().empty() ? std::filesystem::path("falandro.log")
                                                              : config_path.parent_path() / "falandro.log");
    log->line(fmt::format("Falandro iniciando — config {} | idioma {} | saída {} | motor {}",
                          config_path.string(), config->target_language, config->output, config->engine));
    // The devices, engines and pipelines that follow are not part of this build yet: say so rather than
    // pretend to translate.
    return "esta versão ainda não traduz: só a configuração e o registro foram preparados";
}

}  // namespace vesk::app
