/*
 * Reads, checks and writes the program's settings as TOML, and converts them to and from JSON. One
 * table, kKeys, ties each key name to a Config member, and the readers and writers walk it with a
 * visitor that has one branch per member type. Both readers start from a default Config, so absent
 * keys keep their defaults and unknown keys are ignored. Choices such as `interrupt` stay as free
 * text in the record; the parse_ functions turn them into enums later, with a fallback for unknown
 * words. Saving reads its own text back before the file is touched.
 */
#include "app/config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "app/program_folders.h"
#include "audio/platform_words.h"
#include "common/files.h"
#include "common/text.h"
#include "common/utf8_path.h"
#include "platform/paths.h"

namespace vesk::app {

namespace {

// Each line starts with "#", so the whole text is a TOML comment. The marks in double braces are
// filled in by config_header() with plain replacement; the text is not a fmt format string. Since
// render_config() writes this header anew, comments a user adds to the file are lost at the next
// save.
constexpr std::string_view kHeader =
    "# Configuração do Falandro. Edite e reinicie o app.\n"
    "# As chaves de API NÃO ficam aqui: use variáveis de ambiente ou o .env.\n"
    "#\n"
    "# target_language: idioma que o outro lado ouve (en-US, es-ES, ...)\n"
    "# mic: microfone real (trecho do nome; vazio = microfone padrão {{SYSTEM_OF}}).\n"
    "#      Dica: prefira o microfone com fio ou do notebook. Fone Bluetooth em chamada\n"
    "#      vira 16 kHz e piora a qualidade.\n"
    "# output: microfone virtual que o app de chamada usa (configure-o no Teams/Discord uma vez só).\n"
    "# hotkey: atalho que liga/desliga a tradução (ex.: Ctrl+Alt+T).\n"
    "# mute_hotkey: atalho de emergência que emudece na hora o que o outro lado ouve (e devolve).\n"
    "# cues: bipes curtos no SEU fone (nunca na chamada) quando a tradução liga, desliga, cai ou a\n"
    "#       saída é emudecida. true/false.\n"
    "# captions: abrir as legendas ao vivo ao iniciar (janela pequena, sempre no topo, que não aparece\n"
    "#           quando você compartilha a tela). Também liga e desliga pelo menu da bandeja.\n"
    "# interrupt: quando o outro lado começa a falar e a sua tradução ainda está tocando para ele.\n"
    "#            duck = abaixa a sua tradução até ele parar (padrão; nada se perde);\n"
    "#            cut  = abaixa e, se ele seguir falando por 0,4 s, descarta o resto dela;\n"
    "#            off  = não faz nada.\n"
    "# quick_phrases: frases curtas (\"Sim.\", \"OK, combinado.\", \"Pode repetir?\") saem com uma\n"
    "#                voz pronta, até ~0,6 s antes da voz do motor (medido). Desligado por padrão.\n"
    "#                As vozes são geradas uma vez pela\n"
    "#                OpenAI (precisa de OPENAI_API_KEY; custa centavos) e ficam em frases{{SEP}} ao lado\n"
    "#                desta config. A voz pronta é diferente da voz do motor. true/false.\n"
    "# engine: gemini (padrão; chave em GEMINI_API_KEY) ou openai (chave em OPENAI_API_KEY).\n"
    "# mic_max_gain_db: quanto o VESK pode aumentar um microfone baixo (0 = não aumenta).\n"
    "#\n"
    "# translate_incoming: traduzir também a voz do outro lado para você.\n"
    "# my_language: o seu idioma (o que você ouve).\n"
    "# remote: alto-falante virtual que o app de chamada usa (lado Output do cabo B).\n"
    "# headphones: o seu fone (trecho do nome; vazio = saída padrão {{SYSTEM_OF}}).\n"
    "#             Use fone de ouvido: com caixas de som, a tradução volta pelo microfone.\n"
    "#\n"
    "# route_apps: executáveis dos apps de chamada que o VESK liga sozinho aos cabos enquanto\n"
    "#             roda e devolve ao sair (ex.: [{{CALL_PROGRAMS}}]).\n"
    "#             Assim o resto {{SYSTEM_OF}} (YouTube, avisos) continua no seu fone.\n"
    "#             Vazio = não mexe em nada (configure o app de chamada à mão).\n"
    "#\n"
    "# echo_guard: sem fone, a tradução que toca nas caixas volta pelo microfone e pode entrar em\n"
    "#             laço. Ligado, o cancelamento de eco tira do microfone o que as caixas tocam; até\n"
    "#             ele aprender o eco da sala (alguns segundos de fala do outro lado), uma trava\n"
    "#             emudece o seu microfone enquanto o outro lado toca. Depois, vocês falam juntos.\n"
    "#             auto = liga quando a saída não parece um fone; on = sempre;\n"
    "#             gate = só a trava, sem o cancelamento; off = nunca (use fone!).\n"
    "#\n"
    "# engines: fila de motores, ex.: [\"gemini\", \"openai\"]. Se um ficar sem crédito, com a chave\n"
    "#          inválida ou no limite de uso, o VESK passa para o próximo na reconexão e volta\n"
    "#          quando ele se recuperar. Vazio = só o `engine`.\n"
    "# engine_strategy: ordered = a ordem acima; cheapest = o mais barato no momento.\n"
    "# engines_inbound: motor(es) só para o que você ouve, ex.: [\"openai\"]. Vazio = o mesmo de cima.\n"
    "#                  Útil para economizar na direção em que um erro pequeno pesa menos.\n"
    "# while_switching: o que o outro lado ouve nos segundos em que o motor troca ou reconecta.\n"
    "#                  mute = nada (parece um mudo sem querer ou uma falha rápida);\n"
    "#                  original = a sua voz original passa direto até a tradução voltar\n"
    "#                  (dá para improvisar falando você mesmo no idioma de destino).\n"
    "#\n"
    "# economy: true  = dia a dia (padrão): só a sua fala (e a do outro lado) vai ao motor, com um\n"
    "#                  pouco antes e um pouco depois. O silêncio deixa de ser cobrado.\n"
    "#          false = qualidade máxima: o motor recebe o áudio contínuo, silêncio incluído.\n"
    "# economy_tail_ms: silêncio que ainda vai ao motor depois do fim da fala (para ele fechar\n"
    "#                  a frase). Padrão 500 (medido: mais rápido que 1000 e sem perder frases).\n"
    "# neural_vad: true = um detector de voz por rede neural (o Silero VAD, roda no PC, sem custo)\n"
    "#             confirma que o som é fala. Teclado, cliques, música e ruído alto deixam de contar\n"
    "#             como fala, então não vão ao motor no modo econômico. false = só o volume.\n"
    "#\n"
    "# transcript: grava por escrito o que foi dito e o que saiu traduzido, fala por fala, em\n"
    "#             transcripts{{SEP}} ao lado desta config (para avaliar a qualidade).\n"
    "#             off = não grava; mine = só a sua voz (português → tradução);\n"
    "#             both = também a voz do outro lado. Só use \"both\" com o consentimento dele (LGPD).\n"
    "#\n"
    "# directions: both = conversa (eu falo traduzido e ouço o outro lado traduzido);\n"
    "#             speak = só falar (gravar vídeo para o YouTube, apresentar: grave do microfone\n"
    "#                     virtual, CABLE-A Output, no OBS ou no app);\n"
    "#             listen = só ouvir (aula, palestra, vídeo: ponha o navegador/player para tocar no\n"
    "#                      CABLE-B Input; o seu microfone não é usado).\n";

using Field = std::variant<std::string Config::*, bool Config::*, float Config::*, std::uint64_t Config::*,
                           std::vector<std::string> Config::*>;

// The pointer to member says both where the value lives and, through the variant's alternative,
// which type it must have. A new setting of an existing type needs just a row in kKeys; a new type
// needs a branch in each visitor below.
struct Key {
    std::string_view name;
    Field field;
};

// The record's keys in file order: rendering, parsing and the JSON form all walk this one table.
const std::array<Key, 27> kKeys = {{
    {"target_language", &Config::target_language},
    {"mic", &Config::mic},
    {"output", &Config::output},
    {"hotkey", &Config::hotkey},
    {"mute_hotkey", &Config::mute_hotkey},
    {"cues", &Config::cues},
    {"captions", &Config::captions},
    {"interrupt", &Config::interrupt},
    {"quick_phrases", &Config::quick_phrases},
    {"start_translating", &Config::start_translating},
    {"engine", &Config::engine},
    {"mic_max_gain_db", &Config::mic_max_gain_db},
    {"translate_incoming", &Config::translate_incoming},
    {"my_language", &Config::my_language},
    {"remote", &Config::remote},
    {"headphones", &Config::headphones},
    {"route_apps", &Config::route_apps},
    {"echo_guard", &Config::echo_guard},
    {"engines", &Config::engines},
    {"engine_strategy", &Config::engine_strategy},
    {"engines_inbound", &Config::engines_inbound},
    {"while_switching", &Config::while_switching},
    {"economy", &Config::economy},
    {"economy_tail_ms", &Config::economy_tail_ms},
    {"neural_vad", &Config::neural_vad},
    {"transcript", &Config::transcript},
    {"directions", &Config::directions},
}};

// Joins several lambdas into one object whose call operators are all visible, so std::visit picks
// the branch by the member pointer's type. A variant type with no matching branch fails to
// compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The value is trimmed and lowercased before comparing, so " Cut " matches "cut". The spellings
// are compared as given and must therefore be written in lower case without outer spaces.
bool one_of(std::string_view value, std::initializer_list<std::string_view> spellings) {
    const std::string v = text::trim_lower(value);
    for (auto s : spellings) {
        if (v == s) {
            return true;
        }
    }
    return false;
}

// Shortest decimal text that reads back as the same float, never in exponent form.
std::string float_text(float value) {
    // TOML spells these values nan, inf and -inf, so they are written by name and the file can be
    // read back.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, ec == std::errc() ? end : buf);
    // Without a fractional part TOML would read an integer, so 12 is written as "12.0", while 0.5
    // already has its point and stays as it is.
    if (out.find('.') == std::string::npos) {
        out += ".0";
    }
    return out;
}

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // The byte is compared as unsigned: where char is signed, the bytes of "ã" would be
        // negative, pass the `< 0x20` test and be escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// How the reader names a value of the wrong type, as in: invalid type: string "x", expected a boolean.
std::string quoted_for_error(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        out += ch;
    }
    return out + "\"";
}

// Floats keep a fractional part in messages ("500.0"), so they read differently from integers.
std::string float_for_error(double v) {
    std::string out = fmt::format("{}", v);
    // 500 is formatted as "500" and gets ".0". The letters in the set catch exponents, "inf" and
    // "nan", so 1e+300 is left alone.
    if (out.find_first_of(".eEni") == std::string::npos) {
        out += ".0";
    }
    return out;
}

// The switch has already settled the type, so the optional returned by value() holds a value in
// each branch that dereferences it. The default branch covers dates, times and both together.
std::string describe_node(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + quoted_for_error(*node.value<std::string>());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_for_error(*node.value<double>()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", *node.value<bool>());
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        default:
            return "datetime";
    }
}

// The JSON twin of describe_node(), with the same wording, so a wrong type reads alike from the
// file and from JSON. Signed and unsigned integers have separate branches because a value above
// the signed 64-bit maximum would not survive the signed one.
std::string describe_json(const nlohmann::ordered_json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::string:
            return "string " + quoted_for_error(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", j.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", float_for_error(j.get<double>()));
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", j.get<bool>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "null";
    }
}

// For a quoted "yes" given to `economy` the result is: invalid type: string "yes", expected a
// boolean.
std::string invalid_type(const std::string& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

// Reads one key's value from a TOML node into the record.
std::expected<void, std::string> read_toml_value(Config& config, const Key& key, const toml::node& node) {
    // The branch that runs is chosen by the member's type, not by what the node holds.
    // value_exact() refuses conversions, so 1 is not taken for true, nor 1.0 for an integer. On an
    // error the member keeps the value it had.
    return std::visit(
        Overloaded{
            [&](std::string Config::*m) -> std::expected<void, std::string> {
                if (auto v = node.value_exact<std::string>()) {
                    config.*m = std::move(*v);
                    return {};
                }
                return std::unexpected(invalid_type(describe_node(node), "a string"));
            },
            [&](bool Config::*m) -> std::expected<void, std::string> {
                if (auto v = node.value_exact<bool>()) {
                    config.*m = *v;
                    return {};
                }
                return std::unexpected(invalid_type(describe_node(node), "a boolean"));
            },
            [&](float Config::*m) -> std::expected<void, std::string> {
                // Integers are welcome here, unlike in the other branches: a user may write
                // mic_max_gain_db = 12 and get 12.0.
                if (node.is_floating_point() || node.is_integer()) {
                    config.*m = static_cast<float>(*node.value<double>());
                    return {};
                }
                return std::unexpected(invalid_type(describe_node(node), "f32"));
            },
            [&](std::uint64_t Config::*m) -> std::expected<void, std::string> {
                if (auto v = node.value_exact<std::int64_t>()) {
                    // TOML integers are signed, so the sign is checked before the cast; -1 would
                    // otherwise turn into 18446744073709551615.
                    if (*v < 0) {
                        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", *v));
                    }
                    config.*m = static_cast<std::uint64_t>(*v);
                    return {};
                }
                return std::unexpected(invalid_type(describe_node(node), "u64"));
            },
            [&](std::vector<std::string> Config::*m) -> std::expected<void, std::string> {
                const toml::array* array = node.as_array();
                if (array == nullptr) {
                    return std::unexpected(invalid_type(describe_node(node), "a sequence"));
                }
                // Items are gathered aside and moved in once they have all passed, so a list with
                // one bad item does not leave the member half filled. The error describes the bad
                // item, not the list.
                std::vector<std::string> items;
                for (const toml::node& item : *array) {
                    auto v = item.value_exact<std::string>();
                    if (!v) {
                        return std::unexpected(invalid_type(describe_node(item), "a string"));
                    }
                    items.push_back(std::move(*v));
                }
                config.*m = std::move(items);
                return {};
            },
        },
        key.field);
}

// The counterpart of read_toml_value(): what one writes the other must accept for the same member
// type. A list of two engines becomes ["gemini", "openai"], and an empty list becomes [].
std::string render_value(const Config& config, const Key& key) {
    return std::visit(Overloaded{
                          [&](std::string Config::*m) { return toml_string(config.*m); },
                          [&](bool Config::*m) { return std::string(config.*m ? "true" : "false"); },
                          [&](float Config::*m) { return float_text(config.*m); },
                          [&](std::uint64_t Config::*m) { return std::to_string(config.*m); },
                          [&](std::vector<std::string> Config::*m) {
                              std::string out = "[";
                              for (std::size_t i = 0; i < (config.*m).size(); ++i) {
                                  out += (i == 0 ? "" : ", ") + toml_string((config.*m)[i]);
                              }
                              return out + "]";
                          },
                      },
                      key.field);
}

// The reader reports a key given twice as a redefinition: "cannot redefine existing boolean 'economy'".
std::optional<std::string> redefined_key(std::string_view description) {
    // Recognition rests on the parser's English wording. If that changes, the result is nothing
    // and the caller reports the parser's own description instead.
    if (description.find("redefine") == std::string_view::npos) {
        return std::nullopt;
    }
    // The name is taken between the first and the last quote, so from "cannot redefine existing
    // boolean 'economy'" comes economy. Taking the last quote keeps a name that itself contains
    // one whole, and `last <= first` turns away a text with a single quote.
    const auto first = description.find('\'');
    const auto last = description.rfind('\'');
    if (first == std::string_view::npos || last <= first) {
        return std::nullopt;
    }
    return std::string(description.substr(first + 1, last - first - 1));
}

std::string path_error(const std::filesystem::path& path, std::string_view error) {
    return fmt::format("{}: {}", utf8_of(path), error);
}

}  // namespace

// Unknown or empty words fall back to Duck, so a typo in the file does not stop the program. The
// other parsers below follow the same pattern, each with its own fallback, and none of them
// reports an error.
InterruptMode parse_interrupt(std::string_view value) {
    if (one_of(value, {"off", "nada", "desligado"})) {
        return InterruptMode::Off;
    }
    if (one_of(value, {"cut", "cortar"})) {
        return InterruptMode::Cut;
    }
    return InterruptMode::Duck;
}

// "auto" has no test of its own: it ends in the fallback together with unknown words. Accented and
// plain spellings are listed separately because one_of() does not strip accents.
EchoGuardMode parse_echo_guard(std::string_view value) {
    if (one_of(value, {"on", "sim", "true"})) {
        return EchoGuardMode::On;
    }
    if (one_of(value, {"gate", "trava"})) {
        return EchoGuardMode::Gate;
    }
    if (one_of(value, {"off", "nao", "não", "false"})) {
        return EchoGuardMode::Off;
    }
    return EchoGuardMode::Auto;
}

EngineStrategy parse_engine_strategy(std::string_view value) {
    return one_of(value, {"cheapest", "barato", "mais-barato"}) ? EngineStrategy::Cheapest
                                                                : EngineStrategy::Ordered;
}

WhileSwitching parse_while_switching(std::string_view value) {
    return one_of(value, {"voz original", "passthrough", "original"}) ? WhileSwitching::Original
                                                                      : WhileSwitching::Mute;
}

// The fallback is Off, so a misspelt word leads to no transcript instead of recording somebody by
// mistake.
TranscriptMode parse_transcript(std::string_view value) {
    if (one_of(value, {"mine", "eu", "minha", "saida", "saída"})) {
        return TranscriptMode::Mine;
    }
    if (one_of(value, {"both", "ambos", "todos"})) {
        return TranscriptMode::Both;
    }
    return TranscriptMode::Off;
}

// The explicit words win over `translate_incoming`. Anything else, "both" included, leaves the
// choice to that flag: "both" with the flag off gives SpeakOnly, and "listen" gives ListenOnly
// even with the flag off.
DirectionMode parse_directions(std::string_view value, bool translate_incoming) {
    if (one_of(value, {"speak", "falar", "so-falar"})) {
        return DirectionMode::SpeakOnly;
    }
    if (one_of(value, {"listen", "ouvir", "so-ouvir"})) {
        return DirectionMode::ListenOnly;
    }
    return translate_incoming ? DirectionMode::Conversation : DirectionMode::SpeakOnly;
}

// The limits apply when the value is used, so the record and the file keep what the user wrote: 50
// gives 200 ms, 500 stays and 10000 gives 3000 ms. Clamping before the conversion to milliseconds
// keeps a huge unsigned number from overflowing the signed duration.
std::chrono::milliseconds limited_economy_tail(const Config& c) {
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(c.economy_tail_ms, 200, 3000));
}

float limited_mic_max_gain_db(const Config& c) {
    // clamp() would let NaN through, because its comparisons with NaN are false, so the default
    // takes its place. Infinity needs no such care: it is clamped to 30, and negative infinity to
    // 0.
    if (std::isnan(c.mic_max_gain_db)) {
        return Config{}.mic_max_gain_db;
    }
    return std::clamp(c.mic_max_gain_db, 0.0f, 30.0f);
}

// Without a roaming folder the file is looked for in the current working directory, so the result
// then depends on where the program was started.
std::filesystem::path default_config_path() {
    if (auto folder = roaming_program_folder()) {
        return *folder / "config.toml";
    }
    return std::filesystem::path(".") / "config.toml";
}

// A bare "config.toml" has an empty parent path; "." stands in for it so that callers can join
// names to the folder.
std::filesystem::path config_folder(const std::filesystem::path& config_path) {
    const auto folder = config_path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Builds the path without looking at the disk: a result does not mean that the file exists.
std::optional<std::filesystem::path> legacy_config_path() {
    if (auto base = platform::roaming_data_dir()) {
        return *base / "VESK" / "vesk.toml";
    }
    return std::nullopt;
}

std::string config_header(const audio::platform_words::Words& words) {
    // The texts name the system the program runs on; Windows keeps its own words exactly.
    std::string out(kHeader);
    // {{SYSTEM_OF}} occurs three times in the header and {{SEP}} twice, so replacing just the
    // first match would leave marks in the user's file.
    text::replace_all(out, "{{SYSTEM_OF}}", words.system_of);
    text::replace_all(out, "{{CALL_PROGRAMS}}", words.call_programs_toml);
    text::replace_all(out, "{{SEP}}", words.folder_separator);
    return out;
}

// Writes all keys, those at their defaults too, in the table's order, so equal records give equal
// text. The keys stay at the top level, which is where parse_config_text() looks them up.
std::string render_config(const Config& config) {
    std::string out = config_header();
    out += '\n';
    for (const Key& key : kKeys) {
        out += fmt::format("{} = {}\n", key.name, render_value(config, key));
    }
    return out;
}

// The text must be valid TOML as a whole, but it need not hold every key. The first value of the
// wrong type ends the reading, and the caller gets the error instead of a partly filled record.
// Unknown keys pass unnoticed because the loop goes through kKeys, not through the table.
std::expected<Config, std::string> parse_config_text(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // A repeated key gets a message that names the field; other syntax errors keep the
        // parser's description with line and column.
        if (auto key = redefined_key(e.description())) {
            return std::unexpected(fmt::format("duplicate field `{}`", *key));
        }
        return std::unexpected(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                           e.source().begin.column));
    }
    Config config;
    for (const Key& key : kKeys) {
        if (const toml::node* node = table.get(key.name)) {
            if (auto read = read_toml_value(config, key, *node); !read) {
                return std::unexpected(read.error());
            }
        }
    }
    return config;
}

// Loading can also write: a missing file is created with the defaults, so the user has something
// to edit. An unreadable file, bad UTF-8 or an invalid value is returned as an error with the path
// in front, and the file is left as it is.
std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
    auto content = files::read(path);
    if (!content) {
        // Only a missing file leads to the defaults being written. Any other failure, such as
        // denied access, must stop here, or an existing configuration could be overwritten.
        if (content.error() != std::errc::no_such_file_or_directory) {
            return std::unexpected(path_error(path, files::describe(content.error())));
        }
        Config defaults;
        // A bare file name has no parent, and there is then no folder to create. When there is
        // one, it must exist before the file can be written.
        if (path.has_parent_path()) {
            if (auto made = files::create_dirs_private_when_new(path.parent_path()); !made) {
                return std::unexpected(path_error(path.parent_path(), files::describe(made.error())));
            }
        }
        if (auto written = files::write_atomic(path, render_config(defaults)); !written) {
            return std::unexpected(path_error(path, files::describe(written.error())));
        }
        return defaults;
    }
    // Checked before parsing, so a file saved in another encoding gets this plain message and not
    // a syntax error at some odd column.
    if (!text::is_valid_utf8(*content)) {
        return std::unexpected(path_error(path, "stream did not contain valid UTF-8"));
    }
    auto config = parse_config_text(*content);
    if (!config) {
        return std::unexpected(path_error(path, config.error()));
    }
    return config;
}

// Drops the error text, so a broken file looks the same as one with default values. The file is
// still created when missing, as load_config() does that on the way.
Config load_config_or_default(const std::filesystem::path& path) {
    return load_config(path).value_or(Config{});
}

// Refuses a record whose cable names or hotkey are blank, trimmed so that spaces alone count as
// blank too. These checks belong to saving; loading accepts such a file. The result is the record
// as read back from the text, which callers should go on with instead of the one they passed.
std::expected<Config, std::string> save_config(const std::filesystem::path& path, const Config& config) {
    if (text::trim(config.output).empty() || text::trim(config.remote).empty()) {
        return std::unexpected(std::string("escolha o microfone e o alto-falante virtuais (em Avançado)"));
    }
    if (text::trim(config.hotkey).empty()) {
        return std::unexpected(std::string("o atalho não pode ficar vazio"));
    }
    const std::string text = render_config(config);
    // Proves that the text can be loaded before it replaces the old file. For instance, JSON may
    // bring an `economy_tail_ms` above the signed 64-bit maximum; TOML cannot hold it, so the
    // parse fails here and the file on disk stays as it was.
    auto read_back = parse_config_text(text);
    if (!read_back) {
        return std::unexpected(read_back.error());
    }
    if (auto written = files::write_atomic(path, text); !written) {
        return std::unexpected(path_error(path, files::describe(written.error())));
    }
    return read_back;
}

// Gives code outside this unit the same wording for JSON values as config_from_json() uses.
std::string describe_json_for_error(const nlohmann::ordered_json& value) {
    return describe_json(value);
}

// ordered_json keeps the order of insertion, so the object lists its keys in the same order as the
// file.
nlohmann::ordered_json config_to_json(const Config& config) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Key& key : kKeys) {
        std::visit(Overloaded{
                       [&](std::string Config::*m) { out[std::string(key.name)] = config.*m; },
                       [&](bool Config::*m) { out[std::string(key.name)] = config.*m; },
                       // Through its shortest text so 0.1 stays 0.1 and does not become 0.10000000149.
                       [&](float Config::*m) {
                           const float v = config.*m;
                           // JSON has no infinity or NaN, so such a value goes out as 0.0. A
                           // finite one is a double parsed from the short text, not the widened
                           // float.
                           out[std::string(key.name)] = std::isfinite(v) ? std::stod(float_text(v)) : 0.0;
                       },
                       [&](std::uint64_t Config::*m) { out[std::string(key.name)] = config.*m; },
                       [&](std::vector<std::string> Config::*m) { out[std::string(key.name)] = config.*m; },
                   },
                   key.field);
    }
    return out;
}

// Builds a new record from the defaults and what the object holds; it does not update an existing
// one. A key left out of the object therefore goes back to its default. The first wrong type ends
// the reading.
std::expected<Config, std::string> config_from_json(const nlohmann::ordered_json& json) {
    if (!json.is_object()) {
        return std::unexpected(invalid_type(describe_json(json), "struct Config"));
    }
    Config config;
    for (const Key& key : kKeys) {
        const auto it = json.find(key.name);
        if (it == json.end()) {
            continue;
        }
        const auto& v = *it;
        // The same five branches as read_toml_value(), working on JSON. Types are checked by hand
        // first because get() would convert some of them, such as a number to a boolean or to
        // another number type.
        std::expected<void, std::string> read =
            std::visit(Overloaded{
                           [&](std::string Config::*m) -> std::expected<void, std::string> {
                               if (!v.is_string()) {
                                   return std::unexpected(invalid_type(describe_json(v), "a string"));
                               }
                               config.*m = v.get<std::string>();
                               return {};
                           },
                           [&](bool Config::*m) -> std::expected<void, std::string> {
                               if (!v.is_boolean()) {
                                   return std::unexpected(invalid_type(describe_json(v), "a boolean"));
                               }
                               config.*m = v.get<bool>();
                               return {};
                           },
                           [&](float Config::*m) -> std::expected<void, std::string> {
                               if (!v.is_number()) {
                                   return std::unexpected(invalid_type(describe_json(v), "f32"));
                               }
                               // A number no f32 holds (1e300) would become infinity, which the file cannot
                               // carry back.
                               const double d = v.get<double>();
                               // Written as a negated `<=` so that NaN, for which any such
                               // comparison is false, is refused along with numbers that are too
                               // large. Small values that a float rounds are accepted.
                               if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
                                   return std::unexpected(fmt::format("invalid value: {}, expected f32", d));
                               }
                               config.*m = static_cast<float>(d);
                               return {};
                           },
                           [&](std::uint64_t Config::*m) -> std::expected<void, std::string> {
                               // The unsigned test must come first, because is_number_integer() is
                               // true for both kinds. Parsed JSON stores 500 as unsigned and -5 as
                               // signed, so -5 reaches the second test and is reported as an
                               // invalid value, while 1.5 goes on to the type error.
                               if (v.is_number_unsigned()) {
                                   config.*m = v.get<std::uint64_t>();
                                   return {};
                               }
                               if (v.is_number_integer()) {
                                   return std::unexpected(fmt::format(
                                       "invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
                               }
                               return std::unexpected(invalid_type(describe_json(v), "u64"));
                           },
                           [&](std::vector<std::string> Config::*m) -> std::expected<void, std::string> {
                               if (!v.is_array()) {
                                   return std::unexpected(invalid_type(describe_json(v), "a sequence"));
                               }
                               // Filled aside as in the TOML reader: the member changes once all
                               // items have proved to be strings. An empty array is valid and
                               // gives an empty list.
                               std::vector<std::string> items;
                               for (const auto& item : v) {
                                   if (!item.is_string()) {
                                       return std::unexpected(invalid_type(describe_json(item), "a string"));
                                   }
                                   items.push_back(item.get<std::string>());
                               }
                               config.*m = std::move(items);
                               return {};
                           },
                       },
                       key.field);
        if (!read) {
            return std::unexpected(read.error());
        }
    }
    return config;
}

}  // namespace vesk::app
