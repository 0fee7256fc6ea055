/*
 * Runs the "cables" command and turns its outcome into text to print. cables_command() checks the
 * options, lets a driver notice end the command early, and then creates the cables, keeps them
 * with persist() or takes them away with remove(). The work itself is done by the audio functions;
 * the code here settles their order and which failures become the error text and which are just
 * reported.
 */
#include "app/cables_command.h"

namespace vesk::app {
namespace {

std::string state(bool created) {
    return created ? "criada" : "já existia";
}

}  // namespace

std::string cables_report(const audio::CablesResult& result) {
    std::string out;
    if (!result.server_name.empty()) {
        out += "servidor de som: " + result.server_name + "\n";
    }
    // Results and specs are paired by position, so both lists must be in the same order. The loop
    // stops at the shorter one, so a partial result prints fewer lines.
    const auto& specs = audio::standard_cables();
    for (std::size_t i = 0; i < result.cables.size() && i < specs.size(); ++i) {
        const auto& r = result.cables[i];
        const auto& spec = specs[i];
        out += r.label + ": \"" + spec.input_name + "\" " + state(r.input_created) + ", \"" +
               spec.output_name + "\" " + state(r.output_created) + "\n";
    }
    return out;
}

namespace {

constexpr const char* kUsage = "uso: falandro cables [--persist | --remove]";

// Places given by the caller win over the user's own; the error is left for when neither exists.
std::expected<audio::CableConfigPlaces, std::string> places_or_error(
    const std::optional<audio::CableConfigPlaces>& places) {
    if (places) {
        return *places;
    }
    if (auto own = audio::user_cable_config_places()) {
        return *own;
    }
    return std::unexpected(std::string("não achei a pasta de configuração do usuário (HOME)"));
}

void add_lines(std::string& out, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        out += line + "\n";
    }
}

std::expected<std::string, std::string> persist(const audio::CableConfigPlaces& places) {
    auto created = audio::ensure_virtual_cables();
    if (!created) {
        return std::unexpected(created.error().display_text());
    }
    // The cables are created first because the configuration is written for the server name that
    // creation reports. If writing fails, the cables just created stay in the running server.
    auto kept = audio::persist_virtual_cables(created->server_name, places);
    if (!kept) {
        return std::unexpected(kept.error());
    }
    std::string out = cables_report(*created) + "\n";
    add_lines(out, *kept);
    out += "\nPara tirá-los: falandro cables --remove\n";
    return out;
}

std::expected<std::string, std::string> remove(const audio::CableConfigPlaces& places) {
    const auto forgotten = audio::forget_virtual_cables(places);
    std::string out;
    if (forgotten.empty()) {
        out += "nenhum arquivo de cabos do Falandro para apagar\n";
    }
    add_lines(out, forgotten);
    // The files go even without a server: the cables then simply do not come back at its next start.
    const auto unloaded = audio::unload_virtual_cables();
    // A server failure becomes one more line of a successful answer, since the files have already
    // been dealt with by then.
    if (!unloaded) {
        out += "cabos no servidor de som: " + unloaded.error().display_text() + "\n";
    } else if (*unloaded == 0) {
        out += "nenhum cabo do Falandro no servidor de som\n";
    } else {
        out += "cabos retirados do servidor de som\n";
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> cables_command(
    const std::vector<std::string>& options, const std::optional<audio::CableConfigPlaces>& places) {
    if (options.size() > 1 ||
        (options.size() == 1 && options[0] != "--persist" && options[0] != "--remove")) {
        return std::unexpected(std::string(kUsage));
    }
    // The notice is returned as normal output, not as an error, and it comes before the options
    // are acted on, so "--persist" and "--remove" stop here too.
    if (auto notice = audio::cables_driver_notice()) {
        return *notice;
    }
    if (!options.empty()) {
        auto where = places_or_error(places);
        if (!where) {
            return std::unexpected(where.error());
        }
        return options[0] == "--persist" ? persist(*where) : remove(*where);
    }
    auto result = audio::ensure_virtual_cables();
    if (!result) {
        return std::unexpected(result.error().display_text());
    }
    return cables_report(*result) +
           "\nOs cabos valem até o servidor de som reiniciar. Para que voltem sempre: falandro cables "
           "--persist\n";
}

}  // namespace vesk::app
