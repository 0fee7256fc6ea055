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
    const auto& specs = audio::standard_cables();
    for (std::size_t i = 0; i < result.cables.size() && i < specs.size(); ++i) {
        const auto& r = result.cables[i];
        const auto& spec = specs[i];
        out += r.label + ": \"" + spec.input_name + "\" " + state(r.input_created) + ", \"" +
               spec.output_name + "\" " + state(r.output_created) + "\n";
    }
    out +=
        "\nOs cabos valem até o servidor de som reiniciar. Para deixá-los permanentes:\n"
        "\n  PulseAudio: crie ~/.config/pulse/default.pa com\n"
        "    .include /etc/pulse/default.pa\n";
    for (const auto& spec : specs) {
        out += "    load-module module-null-sink " + audio::null_sink_arguments(spec) + "\n";
        out += "    load-module module-remap-source " +
               audio::remap_source_arguments(spec, spec.sink_id + ".monitor") + "\n";
    }
    out +=
        "\n  PipeWire: crie ~/.config/pipewire/pipewire-pulse.conf.d/falandro-cabos.conf com\n"
        "    pulse.cmd = [\n";
    for (const auto& spec : specs) {
        for (const auto& [module, args] :
             {std::pair{"module-null-sink", audio::null_sink_arguments(spec)},
              std::pair{"module-remap-source",
                        audio::remap_source_arguments(spec, spec.sink_id + ".monitor")}}) {
            std::string escaped;
            for (const char ch : std::string(module) + " " + args) {
                if (ch == '"' || ch == '\\') {
                    escaped += '\\';
                }
                escaped += ch;
            }
            out += "      { cmd = \"load-module\" args = \"" + escaped + "\" flags = [ ] }\n";
        }
    }
    out += "    ]\n  e reinicie: systemctl --user restart pipewire-pulse\n";
    return out;
}

std::expected<std::string, std::string> cables_command() {
    auto result = audio::ensure_virtual_cables();
    if (!result) {
        return std::unexpected(result.error().display_text());
    }
    return cables_report(*result);
}

}  // namespace vesk::app
