// The cables kept in the sound server's own start-up configuration: a drop-in for pipewire-pulse, a
// script of commands for PulseAudio. Each file starts with a mark line; a file without it is the user's and
// is never replaced or deleted.

#include <fmt/format.h>

#include <string_view>

#include "audio/virtual_cables.h"
#include "common/env.h"
#include "common/files.h"
#include "common/text.h"

namespace vesk::audio {
namespace {

constexpr std::string_view kMark =
    "# Escrito por \"falandro cables --persist\"; \"falandro cables --remove\" o apaga.\n";
constexpr std::string_view kDropInName = "falandro-cabos.conf";
constexpr std::string_view kPulseScriptName = "falandro-cabos.pa";
constexpr std::string_view kPulseUserScriptName = "default.pa";

enum class Owner { Missing, Program, User, Unreadable };

struct Found {
    Owner owner = Owner::Missing;
    std::string text;
};

Found look(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return {};
    }
    // Configuration files are small; anything else at that name is not one of ours.
    auto text = files::read_regular(path, 64 * 1024);
    if (!text) {
        return {.owner = Owner::Unreadable, .text = {}};
    }
    const Owner owner = text->starts_with(kMark) ? Owner::Program : Owner::User;
    return {.owner = owner, .text = std::move(*text)};
}

// PipeWire's configuration holds the commands inside quoted strings; PulseAudio's script holds them as they
// are.
enum class Quotes { AsIs, Escaped };

std::string module_lines(const std::string& prefix, const std::string& suffix, Quotes quotes) {
    std::string out;
    for (const auto& cable : standard_cables()) {
        for (const std::string& command :
             {"module-null-sink " + null_sink_arguments(cable),
              "module-remap-source " + remap_source_arguments(cable, cable.sink_id + ".monitor")}) {
            std::string line;
            for (const char ch : command) {
                if (quotes == Quotes::Escaped && (ch == '"' || ch == '\\')) {
                    line += '\\';
                }
                line += ch;
            }
            out += prefix + line + suffix;
        }
    }
    return out;
}

std::string pipewire_drop_in() {
    // nofail: a cable that cannot be made must not keep the pulse server from starting at log-in.
    return std::string(kMark) +
           "# Os dois cabos virtuais do Falandro, criados sempre que o pipewire-pulse inicia.\n" +
           "pulse.cmd = [\n" +
           module_lines("    { cmd = \"load-module\" args = \"", "\" flags = [ \"nofail\" ] }\n",
                        Quotes::Escaped) +
           "]\n";
}

std::string pulse_script() {
    return std::string(kMark) +
           "# Os dois cabos virtuais do Falandro, criados sempre que o PulseAudio inicia.\n" + ".nofail\n" +
           module_lines("load-module ", "\n", Quotes::AsIs);
}

std::string include_line(const std::filesystem::path& script) {
    return ".include " + script.string();
}

// A user script of its own replaces the system's: it reads the system's first, so nothing of the usual
// set-up is lost, then the cables, which may fail without stopping the server.
std::string pulse_user_script(const CableConfigPlaces& places) {
    return std::string(kMark) + "# O padrão do sistema e depois os cabos virtuais do Falandro.\n" +
           include_line(places.system_script) + "\n.nofail\n" +
           include_line(places.pulse_dir / kPulseScriptName) + "\n";
}

// The user script PulseAudio reads: the first of those there, else where ours would go.
std::filesystem::path user_script_path(const CableConfigPlaces& places) {
    if (places.pulse_earlier_script && look(*places.pulse_earlier_script).owner != Owner::Missing) {
        return *places.pulse_earlier_script;
    }
    return places.pulse_dir / kPulseUserScriptName;
}

bool includes(const std::string& script, const std::string& line) {
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos) {
            end = script.size();
        }
        if (text::trim(std::string_view(script).substr(start, end - start)) == line) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string not_ours(const std::filesystem::path& path) {
    return fmt::format("não mexi em {}: não foi escrito pelo Falandro", path.string());
}

std::expected<void, std::string> write(const std::filesystem::path& path, const std::string& content) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), files::describe(ec)));
    }
    if (auto ok = files::write_atomic(path, content); !ok) {
        return std::unexpected(fmt::format("{}: {}", path.string(), files::describe(ok.error())));
    }
    return {};
}

// Writes our file at `path` unless someone else's is there.
std::expected<void, std::string> write_own(const std::filesystem::path& path, const std::string& content) {
    const Found found = look(path);
    if (found.owner == Owner::User || found.owner == Owner::Unreadable) {
        return std::unexpected(not_ours(path));
    }
    return write(path, content);
}

std::expected<std::vector<std::string>, std::string> persist_pipewire(const CableConfigPlaces& places) {
    const auto path = places.pipewire_pulse_dir / kDropInName;
    if (auto ok = write_own(path, pipewire_drop_in()); !ok) {
        return std::unexpected(ok.error());
    }
    return std::vector<std::string>{
        fmt::format("gravado {}: o pipewire-pulse cria os cabos sempre que inicia", path.string())};
}

std::expected<std::vector<std::string>, std::string> persist_pulseaudio(const CableConfigPlaces& places) {
    const auto script = places.pulse_dir / kPulseScriptName;
    if (auto ok = write_own(script, pulse_script()); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<std::string> done{fmt::format("gravado {}: os comandos que criam os cabos", script.string())};
    const auto user_script = user_script_path(places);
    const Found found = look(user_script);
    if (found.owner == Owner::Missing) {
        if (auto ok = write(user_script, pulse_user_script(places)); !ok) {
            return std::unexpected(ok.error());
        }
        done.push_back(fmt::format("gravado {}: o PulseAudio lê o padrão do sistema e depois os cabos",
                                   user_script.string()));
    } else if (found.owner != Owner::Unreadable && includes(found.text, include_line(script))) {
        done.push_back(fmt::format("mantido {}: já inclui os cabos", user_script.string()));
    } else {
        // The user's own start-up script, or ours that they changed since: only they change it.
        const std::string why =
            found.owner == Owner::Program
                ? fmt::format("mantido {}: mudou depois que o Falandro o escreveu", user_script.string())
                : not_ours(user_script);
        done.push_back(fmt::format("{}; para os cabos voltarem a cada início, acrescente nele a linha\n  {}",
                                   why, include_line(script)));
    }
    return done;
}

// Deletes our file at `path`; with `exact`, only while it is still what we wrote.
void forget(const std::filesystem::path& path, const std::string* exact, std::vector<std::string>& done) {
    const Found found = look(path);
    if (found.owner == Owner::Missing) {
        return;
    }
    if (found.owner != Owner::Program) {
        done.push_back(not_ours(path));
        return;
    }
    if (exact != nullptr && found.text != *exact) {
        done.push_back(fmt::format("mantido {}: mudou depois que o Falandro o escreveu", path.string()));
        return;
    }
    std::error_code ec;
    if (std::filesystem::remove(path, ec); ec) {
        done.push_back(fmt::format("não apaguei {}: {}", path.string(), files::describe(ec)));
        return;
    }
    done.push_back(fmt::format("apagado {}", path.string()));
}

}  // namespace

CableConfigPlaces cable_config_places(const std::filesystem::path& home,
                                      const std::optional<std::filesystem::path>& xdg_config_home,
                                      const std::optional<std::filesystem::path>& pulse_config_path) {
    const auto config =
        xdg_config_home && xdg_config_home->is_absolute() ? *xdg_config_home : home / ".config";
    CableConfigPlaces places{.pipewire_pulse_dir = config / "pipewire" / "pipewire-pulse.conf.d",
                             .pulse_dir = home / ".config" / "pulse",
                             .pulse_earlier_script = std::nullopt};
    if (pulse_config_path) {
        places.pulse_dir = *pulse_config_path;
    } else {
        places.pulse_earlier_script = home / ".pulse" / kPulseUserScriptName;
    }
    return places;
}

std::optional<CableConfigPlaces> user_cable_config_places() {
    const auto home = env::get_nonblank("HOME");
    if (!home) {
        return std::nullopt;
    }
    const auto path_of = [](const char* name) -> std::optional<std::filesystem::path> {
        if (auto value = env::get_nonblank(name)) {
            return std::filesystem::path(*value);
        }
        return std::nullopt;
    };
    return cable_config_places(*home, path_of("XDG_CONFIG_HOME"), path_of("PULSE_CONFIG_PATH"));
}

std::expected<std::vector<std::string>, std::string> persist_virtual_cables(const std::string& server_name,
                                                                            const CableConfigPlaces& places) {
    if (text::to_lower(server_name).find("pipewire") != std::string::npos) {
        return persist_pipewire(places);
    }
    return persist_pulseaudio(places);
}

std::vector<std::string> forget_virtual_cables(const CableConfigPlaces& places) {
    std::vector<std::string> done;
    forget(places.pipewire_pulse_dir / kDropInName, nullptr, done);
    const auto script = places.pulse_dir / kPulseScriptName;
    const auto user_script_at = user_script_path(places);
    const Found user_script = look(user_script_at);
    if (user_script.owner == Owner::User && includes(user_script.text, include_line(script)) &&
        look(script).owner == Owner::Program) {
        // The user's own script still includes ours: a missing file there would stop the server at
        // log-in, so ours stays, without the cables.
        if (auto ok = write(
                script, std::string(kMark) + "# Sem cabos: pode tirar a linha que inclui este arquivo.\n");
            !ok) {
            done.push_back(fmt::format("não esvaziei {}", ok.error()));
        } else {
            done.push_back(fmt::format("esvaziado {}: {} ainda o inclui; tire de lá a linha\n  {}",
                                       script.string(), user_script_at.string(), include_line(script)));
        }
        return done;
    }
    forget(script, nullptr, done);
    if (user_script.owner == Owner::Program) {
        // A user script we wrote but the user has since changed holds their lines now.
        const std::string ours = pulse_user_script(places);
        forget(user_script_at, &ours, done);
    }
    return done;
}

}  // namespace vesk::audio
