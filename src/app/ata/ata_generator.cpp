/*
 * Turns a transcript file into meeting minutes by asking Gemini's generateContent service and
 * saving the reply beside the transcript. generate_minutes is the way in: it runs generate and
 * masks the key in whatever error comes back. generate checks the file, builds one request and
 * sends it to up to three models in turn, judging each reply with read_answer. The first usable
 * reply is written under minutes_header and ends the run; an overload leads to a pause and the
 * next model, and other failures end it at once. Errors travel as Portuguese texts, and
 * is_overload decides by their wording.
 */
#include "app/ata/ata_generator.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/text.h"
#include "common/utf8_path.h"
#include "engines/api_origin.h"
#include "engines/gemini/gemini_settings.h"
#include "engines/mask_secret.h"
#include "engines/router/failure_category.h"

namespace vesk::app {

namespace {

using namespace std::chrono_literals;

// The sections are level-two headings, so they nest under the level-one title that minutes_header
// puts above the model's text.
constexpr std::string_view kPrompt =
    "Você recebe a transcrição de uma reunião feita por um tradutor simultâneo. Cada fala tem o original e "
    "a tradução (a transcrição automática pode ter erros de reconhecimento: deduza pelo contexto). Escreva "
    "a ATA em português do Brasil, em Markdown, com estas seções:\n"
    "\n"
    "## Resumo\n"
    "3 a 6 frases com o que foi tratado.\n"
    "\n"
    "## Decisões\n"
    "Lista. Se não houve, escreva \"Nenhuma decisão registrada.\"\n"
    "\n"
    "## Pendências\n"
    "Lista no formato \"- [ ] tarefa — responsável — prazo\" (use \"?\" quando não foi dito).\n"
    "\n"
    "## Perguntas em aberto\n"
    "Lista. Se não houve, escreva \"Nenhuma.\"\n"
    "\n"
    "Não invente nada que não esteja na transcrição. Não cite nomes de quem não foi mencionado.";

// Sleeps in slices of at most 50 ms, so a cancel set during the pause is noticed after about one
// slice and not at the pause's end. With a null `cancel` the whole pause is waited out.
void pause_unless_cancelled(std::chrono::seconds duration, const std::atomic<bool>* cancel) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (cancel != nullptr && cancel->load()) {
            return;
        }
        // The last slice is only what remains: with 20 ms left it sleeps 20 ms. If the end passes
        // between the loop test and this line, the duration is negative and sleep_for returns at
        // once.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(50ms, end - std::chrono::steady_clock::now()));
    }
}

// The message of one attempt's answer, or the minutes' text.
std::expected<std::string, std::string> read_answer(const std::string& body) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        // Without the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        if (const auto tag_end = what.find("] ");
            what.starts_with("[json.") && tag_end != std::string_view::npos) {
            what.remove_prefix(tag_end + 2);
        }
        // `what` is a view into the exception's own text, so it has to be formatted here, while
        // `e` still exists.
        return std::unexpected(fmt::format("resposta inválida do Gemini: {}", what));
    }
    // An error object is looked for before any candidates. {"error":{"message":"x"}} becomes "o
    // Gemini recusou: x", and that message is what is_overload later classifies; without a string
    // message the text is just "erro".
    if (json.is_object() && json.contains("error")) {
        const auto& error = json["error"];
        std::string message = "erro";
        if (error.is_object() && error.contains("message") && error["message"].is_string()) {
            message = error["message"].get<std::string>();
        }
        return std::unexpected(fmt::format("o Gemini recusou: {}", message));
    }
    static const nlohmann::json::json_pointer kParts("/candidates/0/content/parts");
    const nlohmann::json* parts = nullptr;
    // Each step of the path is checked before at() follows it, because at() throws on a missing
    // member and only the parse above sits in a try block.
    if (json.is_object() && json.contains("candidates") && json["candidates"].is_array() &&
        !json["candidates"].empty() && json["candidates"][0].is_object() &&
        json["candidates"][0].contains("content") && json["candidates"][0]["content"].is_object() &&
        json["candidates"][0]["content"].contains("parts")) {
        parts = &json.at(kParts);
    }
    if (parts == nullptr || !parts->is_array()) {
        return std::unexpected(std::string("o Gemini não devolveu texto"));
    }
    // The reply may be split over several parts; their texts are joined in order with nothing
    // between them, and parts without a string "text" are skipped.
    std::string text;
    for (const auto& part : *parts) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
            text += part["text"].get_ref<const std::string&>();
        }
    }
    // Trimming serves only this test: a reply of blanks counts as empty, while a real one is
    // returned with its whitespace untouched.
    if (text::trim(text).empty()) {
        return std::unexpected(std::string("o Gemini devolveu uma ata vazia"));
    }
    return text;
}

// Local checks come first, so an unreadable or empty transcript is reported without a request. The
// error text may still contain the key here; generate_minutes masks it.
std::expected<std::filesystem::path, std::string> generate(const std::filesystem::path& transcript,
                                                           const std::string& api_key,
                                                           std::string_view first_model,
                                                           const AtaOptions& options) {
    auto content = files::read(transcript);
    if (!content) {
        return std::unexpected(fmt::format("{}: {}", utf8_of(transcript), files::describe(content.error())));
    }
    // Without this check minutes_request_body would quietly replace the bad bytes, and the model
    // would summarize damaged text.
    if (!text::is_valid_utf8(*content)) {
        return std::unexpected(fmt::format("{}: o arquivo não é texto UTF-8", utf8_of(transcript)));
    }
    // This label stands for a recorded utterance: a transcript that holds only its heading has
    // none, and is refused before anything is sent.
    if (content->find("original:") == std::string::npos) {
        return std::unexpected(std::string("a transcrição está vazia (nenhuma fala registrada)"));
    }
    if (!options.api_base) {
        return std::unexpected(options.api_base.error());
    }

    // Built once and reused: between attempts only the URL changes, since the model's name is part
    // of the path and not of the body.
    http::Request request;
    request.method = "POST";
    request.headers = {{"x-goog-api-key", api_key}, {"Content-Type", "application/json"}};
    request.body = minutes_request_body(*content);
    request.timeout = options.timeout;
    request.cancel = options.cancel;
    request.max_body_bytes = 4 * 1024 * 1024;  // a few pages of minutes

    // The caller's model takes the first slot; the other two are fixed, so a `first_model` equal
    // to one of them is tried twice.
    const std::array<std::string_view, 3> models = {first_model, kAtaModels[1], kAtaModels[2]};
    std::string last_failure;
    for (std::size_t i = 0; i < models.size(); ++i) {
        request.url = fmt::format("{}/{}:generateContent", *options.api_base, models[i]);
        std::expected<std::string, std::string> answer;
        // Stays 0 when no response arrives, so a connection failure can never pass for a 429
        // below.
        long status = 0;
        if (auto response = http::perform(request); !response) {
            answer = std::unexpected(fmt::format("sem conexão com o Gemini: {}", response.error().message));
        } else {
            // The status alone does not fail an attempt; the body decides, because the service's
            // reason is in its JSON error object.
            status = response->status;
            answer = read_answer(response->body);
        }
        if (answer) {
            // "reuniao.md" gives "reuniao-ata.md" in the same folder. latest_transcript skips
            // stems ending in "-ata", so minutes are not taken for a transcript later.
            const auto minutes = transcript.parent_path() / (utf8_of(transcript.stem()) + "-ata.md");
            if (auto written = files::write_private(minutes, minutes_header(transcript) + *answer);
                !written) {
                return std::unexpected(
                    fmt::format("{}: {}", utf8_of(minutes), files::describe(written.error())));
            }
            return minutes;
        }
        // The service words its 429 as "Resource has been exhausted (e.g. check quota).", which names no
        // load keyword: the status says it, unless the text blames credit or the key.
        const bool too_many =
            status == 429 && engines::classify_failure(answer.error()) == engines::FailureCategory::Network;
        // Only an overload is worth another model; for other failures the text goes back now,
        // without the waits.
        if (!is_overload(answer.error()) && !too_many) {
            return std::unexpected(answer.error());
        }
        last_failure = fmt::format("{}: {}", models[i], answer.error());
        if (options.wait) {
            // The pause grows with the attempt: i = 0 gives 2 s, i = 1 gives 4 s.
            options.wait(std::chrono::seconds(2 + 2 * i));
        } else {
            pause_unless_cancelled(std::chrono::seconds(2 + 2 * i), options.cancel);
        }
        // Checked after the pause, which a cancel cuts short; without it the loop would go on to
        // the next model.
        if (options.cancel != nullptr && options.cancel->load()) {
            break;
        }
    }
    // Both ways here, a cancel or three overloaded models, have set last_failure, so the text is
    // never empty. It names the last model tried, not the earlier ones.
    return std::unexpected(last_failure);
}

}  // namespace

// Leaves `wait` empty, which makes generate use pause_unless_cancelled, and `cancel` null, which
// the owner of the flag fills in.
AtaOptions AtaOptions::from_environment() {
    AtaOptions options;
    options.api_base = gemini_api_base_from_environment();
    return options;
}

std::expected<std::string, std::string> gemini_api_base_from_environment() {
    const auto base = env::get_nonblank_from_process("VESK_GEMINI_BASE");
    // The result already carries "/v1beta/models"; generate appends only
    // "/<model>:generateContent".
    auto url = engines::https_url_for_origin(
        base ? std::string_view(*base) : engines::GeminiSettings::kDefaultBase, "/v1beta/models");
    if (!url) {
        return std::unexpected("VESK_GEMINI_BASE inválida: " + url.error());
    }
    return url;
}

std::string_view minutes_prompt() {
    return kPrompt;
}

// The instruction goes in systemInstruction and the transcript in the user's turn, which keeps
// what was said in the meeting apart from the orders to the model.
std::string minutes_request_body(std::string_view transcript_text) {
    const nlohmann::json instruction = {{"text", std::string(kPrompt)}};
    const nlohmann::json transcript = {{"text", std::string(transcript_text)}};
    nlohmann::json user;
    user["role"] = "user";
    user["parts"] = nlohmann::json::array({transcript});
    nlohmann::json body;
    body["systemInstruction"]["parts"] = nlohmann::json::array({instruction});
    body["contents"] = nlohmann::json::array({user});
    // A low temperature keeps the wording close to the transcript and varies little between runs.
    body["generationConfig"]["temperature"] = 0.2;
    // The `replace` handler turns invalid UTF-8 into U+FFFD; the default one would throw, and this
    // function can be called with text that generate has not checked.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string minutes_header(const std::filesystem::path& transcript) {
    return fmt::format(
        "# Ata — {}\n\n_Gerada a partir de `{}` (transcrição automática; confira antes de enviar)._\n\n",
        utf8_of(transcript.stem()), utf8_of(transcript.filename()));
}

// Works on the finished message, so prefixes added by read_answer or generate are part of what is
// classified. "high demand" is matched separately and is case-sensitive.
bool is_overload(std::string_view message) {
    return engines::classify_failure(message) == engines::FailureCategory::RateLimited ||
           message.find("high demand") != std::string_view::npos;
}

std::expected<std::filesystem::path, std::string> generate_minutes(const std::filesystem::path& transcript,
                                                                   const std::string& api_key,
                                                                   std::string_view first_model,
                                                                   const AtaOptions& options) {
    auto result = generate(transcript, api_key, first_model, options);
    if (!result) {
        // A service (or a proxy before it) may quote the request back.
        return std::unexpected(engines::mask_secret(result.error(), api_key));
    }
    return result;
}

}  // namespace vesk::app
