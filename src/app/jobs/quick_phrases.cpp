/*
 * Fills two languages' phrase folders with voice files from the speech endpoint, then loads what
 * each folder holds into a bank for the run loop. The job reads the URL and key while it is being
 * constructed and gives them to its thread in a SpeechService, which prepare_quick_phrases hands
 * down through prepare_language and generate to ask. Failures travel back as text for the summary
 * rather than ending the run, so a language whose generation stops halfway still gets the voices
 * already on disk. The cancel flag is shared between the thread and the job's owner.
 */
#include "app/jobs/quick_phrases.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/keys/key_source.h"
#include "app/keys/key_store.h"
#include "common/env.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/text.h"
#include "common/utf8_path.h"
#include "engines/api_origin.h"
#include "pipeline/phrases/phrase_text.h"
#include "platform/thread_name.h"

namespace vesk::app {

namespace {

constexpr std::string_view kDefaultOrigin = "https://api.openai.com";
constexpr std::string_view kSpeechPath = "/v1/audio/speech";
constexpr std::string_view kInstructions = "Natural, friendly tone, like in a work meeting.";
// Below this peak a voice is a near-silent answer, not speech.
constexpr int kQuietPeak = 1999;

// One good answer: the voice, or nothing when it came back nearly silent.
struct Attempt {
    std::optional<std::string> body;  // null: quiet
};

std::string request_body(std::string_view phrase, bool with_instructions) {
    nlohmann::json body = {
        {"model", "gpt-4o-mini-tts"},
        {"voice", "alloy"},
        {"input", phrase},
        {"response_format", "pcm"},
    };
    // The instructions are optional because generate repeats a quiet request without them.
    if (with_instructions) {
        body["instructions"] = kInstructions;
    }
    // The replace handler swaps invalid UTF-8 for the replacement character; the default strict
    // handler would throw, and nothing on the job's thread catches it.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the bytes as little-endian 16-bit samples, whatever the host's byte order: D0 07 gives
// 2000. The sample is widened to int before abs so that 00 80, which is -32768, gives 32768. An
// odd last byte is ignored, and an empty body gives 0, which counts as quiet.
int peak_of(std::string_view pcm) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[i]));
        const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[i + 1]));
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

// Header values must not carry line breaks or other control characters.
bool usable_key(std::string_view key) {
    // Plain char may be signed, so without the cast bytes from 128 up could turn negative and be
    // refused as control characters. Tab is let through.
    return std::none_of(key.begin(), key.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 32 && byte != '\t') || byte == 127;
    });
}

// Has three outcomes: an error text when the transfer fails or the status is outside 200 to 299,
// an Attempt with the voice, or an Attempt without a body when the answer was quiet. Callers must
// tell the last two apart, since a quiet answer is worth another request and an error is not.
std::expected<Attempt, std::string> ask(const SpeechService& service, const std::string& url,
                                        std::string_view phrase, bool with_instructions) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + service.key}, {"Content-Type", "application/json"}};
    request.body = request_body(phrase, with_instructions);
    request.timeout = service.timeout;
    request.cancel = service.cancel;
    request.max_body_bytes = 8 * 1024 * 1024;  // a few seconds of 24 kHz PCM
    auto answer = http::perform(request);
    if (!answer) {
        return std::unexpected(fmt::format("TTS: {}", answer.error().message));
    }
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(
            fmt::format("TTS respondeu {} para \"{}\"", http::status_text(answer->status), phrase));
    }
    // The limit itself is still quiet: a peak of 1999 is dropped and 2000 is kept.
    if (peak_of(answer->body) > kQuietPeak) {
        return Attempt{std::move(answer->body)};
    }
    return Attempt{};
}

// A folder name for the language: exactly the configured code, unless it would lead elsewhere.
bool usable_folder_name(std::string_view language) {
    // The length of 3 is explicit because a view built from the bare literal would stop at the NUL
    // and leave it out of the search.
    return !language.empty() && language != "." && language != ".." &&
           language.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The generation message, or none when nothing was missing.
std::optional<std::string> generate(const std::filesystem::path& folder, const std::string& language,
                                    std::span<const std::string_view> phrases, const SpeechService& service) {
    // Holds views into the caller's phrases, not copies, so their text must stay alive until the
    // requests are done.
    std::vector<std::string_view> missing;
    for (const auto phrase : phrases) {
        std::error_code ec;
        if (!std::filesystem::exists(folder / pipeline::phrase_file_name(phrase), ec)) {
            missing.push_back(phrase);
        }
    }
    // Comes before the folder, URL and key checks, so a complete folder produces no message even
    // when the service settings are unusable.
    if (missing.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return fmt::format("{}: {}", utf8_of(folder), files::describe(ec));
    }
    const auto stop = [&](const std::string& why) { return fmt::format("vozes de {}: {}", language, why); };
    if (!service.url) {
        return stop(service.url.error());
    }
    if (!usable_key(service.key)) {
        return stop("TTS: OPENAI_API_KEY inválida");
    }
    std::size_t written = 0;
    for (const auto phrase : missing) {
        std::optional<std::string> voice;
        // A quiet answer gets one more request without the instructions, so a phrase costs two
        // requests at most. An error ends the whole generation at once instead of using the second
        // try; voices saved before it stay, and the next start asks for the rest.
        for (const bool with_instructions : {true, false}) {
            auto attempt = ask(service, *service.url, phrase, with_instructions);
            if (!attempt) {
                return stop(attempt.error());
            }
            if (attempt->body) {
                voice = std::move(attempt->body);
                break;
            }
        }
        if (!voice) {
            continue;  // quiet twice: asked again at the next start
        }
        const auto path = folder / pipeline::phrase_file_name(phrase);
        // A file's existence is the only sign that its voice is done, so a half-written one would
        // never be asked for again; hence the atomic write.
        if (auto saved = files::write_atomic(path, *voice); !saved) {
            return stop(fmt::format("{}: {}", utf8_of(path), files::describe(saved.error())));
        }
        ++written;
    }
    // Reached when the missing phrases all came back quiet; that is reported as no message, the
    // same as having nothing to do.
    if (written == 0) {
        return std::nullopt;
    }
    return fmt::format("{} vozes geradas para {}", written, language);
}

}  // namespace

// An unusable origin does not stop the job: the error stays inside SpeechService::url, and
// generate reports it once a voice is really missing.
std::expected<std::string, std::string> speech_url_from_environment() {
    const auto base = env::get_nonblank_from_process("VESK_OPENAI_BASE");
    auto url = engines::https_url_for_origin(base ? std::string_view(*base) : kDefaultOrigin, kSpeechPath);
    if (!url) {
        return std::unexpected("VESK_OPENAI_BASE inválida: " + url.error());
    }
    return url;
}

std::string speech_key() {
    const auto key = key_source::get(kOpenAiKeyVariable);
    // A key that is blank after trimming comes out empty, which the rest of the code treats as
    // having no key.
    return key ? std::string(text::trim(*key)) : std::string();
}

PreparedLanguage prepare_language(const std::filesystem::path& phrases_dir, const std::string& language,
                                  const SpeechService& service) {
    PreparedLanguage prepared;
    const auto phrases = pipeline::quick_phrase_list(language);
    auto bank = std::make_shared<pipeline::PhraseBank>();
    if (!usable_folder_name(language)) {
        // A code such as "en/../x" must not lead the files out of the phrases folder.
        if (!service.key.empty() && !phrases.empty()) {
            prepared.generation =
                fmt::format("{}: o idioma não serve como nome de pasta", utf8_of(phrases_dir / language));
        }
    } else {
        const auto folder = phrases_dir / language;
        // Generation must precede the load below so that voices written now are already in this
        // run's bank. Without a key the load still happens, with whatever files exist.
        if (!service.key.empty() && !phrases.empty()) {
            prepared.generation = generate(folder, language, phrases, service);
        }
        *bank = pipeline::PhraseBank::load(folder, language);
    }
    // Formatted before the bank is moved out below, since the pointer is null after the move.
    prepared.loading = fmt::format("{} frases prontas em {}", bank->size(), language);
    if (!bank->empty()) {
        prepared.bank = std::move(bank);
    }
    return prepared;
}

QuickPhrasesReady prepare_quick_phrases(const std::filesystem::path& config_dir,
                                        const std::string& target_language, const std::string& my_language,
                                        const SpeechService& service) {
    const auto phrases_dir = config_dir / "frases";
    std::vector<std::string> messages;
    QuickPhrasesReady ready;
    // The loop goes over addresses so that the test below can tell the two languages apart even
    // when their codes are equal; comparing the text would then put both banks in target_bank and
    // leave my_bank null.
    for (const auto* language : {&target_language, &my_language}) {
        PreparedLanguage prepared = prepare_language(phrases_dir, *language, service);
        if (prepared.generation) {
            messages.push_back(std::move(*prepared.generation));
        }
        messages.push_back(std::move(prepared.loading));
        (language == &target_language ? ready.target_bank : ready.my_bank) = std::move(prepared.bank);
    }
    if (service.key.empty()) {
        messages.emplace_back("sem OPENAI_API_KEY: as vozes que faltam não são geradas");
    }
    ready.summary = fmt::format("{}", fmt::join(messages, "; "));
    return ready;
}

// The URL and key are read on the constructing thread, so a key changed later does not reach this
// job.
QuickPhrasesJob::QuickPhrasesJob(std::filesystem::path config_dir, std::string target_language,
                                 std::string my_language, std::function<void(AppEvent)> post) {
    SpeechService service;
    service.url = speech_url_from_environment();
    service.key = speech_key();
    // The service keeps a pointer into the job, which stays valid because the job cannot be copied
    // and its destructor joins the thread.
    service.cancel = &cancel_;
    // The lambda owns its strings and the callback, so it does not depend on the constructor's
    // arguments. The post callback runs on this thread, not on the owner's.
    thread_ = std::thread([this, service = std::move(service), config_dir = std::move(config_dir),
                           target = std::move(target_language), mine = std::move(my_language),
                           post = std::move(post)] {
        platform::name_this_thread("vesk-frases");
        QuickPhrasesReady ready = prepare_quick_phrases(config_dir, target, mine, service);
        // Drops the result once the job is being destroyed. The flag may still be set just after
        // this test, so post can run while the destructor waits; whatever it uses must outlive the
        // job.
        if (!cancel_.load()) {
            post(std::move(ready));
        }
    });
}

// The flag must be set before the join, or the wait could last through all the remaining requests.
// Destroying a std::thread that is still joinable would terminate the program.
QuickPhrasesJob::~QuickPhrasesJob() {
    cancel_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vesk::app
