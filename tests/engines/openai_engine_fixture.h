/*
 * Opens OpenAiEngine sessions against a local fake server and reads them to their end, checking
 * error and notice texts for the key on the way. A test takes its settings from settings_for,
 * passes them to open, sends audio, ends the input and calls drain; an open that should fail goes
 * through open_error instead. The coroutines run on runtime_ while the test thread blocks on their
 * results. drain returns only when the event queue ends, so something must end the session first.
 */
#pragma once

// What the tests of OpenAiEngine against the fake realtime-translation service share: a recognisable key
// that no text may ever show, settings pointing at the fake, opening on the runtime and reading a session
// to its end.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/openai/openai_engine.h"
#include "engines/runtime.h"
#include "support/fake_openai_server.h"

namespace vesk::engines::openai_test {

using test::FakeOpenAiServer;
using namespace std::chrono_literals;

// Recognisable, so a leak is easy to spot in any text.
inline const std::string kKey = "sk-proj-LEAKCHECK-7f3a9c2e41b8d6";

// A 330 Hz sine at 48 kHz. `offset` carries the phase on: tone(960, 960) starts where tone(960)
// stopped, so consecutive chunks form one unbroken wave.
inline AudioChunk tone(std::size_t n, std::size_t offset = 0) {
    AudioChunk chunk(n);
    for (std::size_t i = 0; i < n; ++i) {
        chunk[i] = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 *
                                                      static_cast<double>(i + offset) / 48000.0));
    }
    return chunk;
}

inline void expect_no_key(const std::string& text) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    // Catches a key that was only partly masked and still shows its middle.
    EXPECT_EQ(text.find("LEAKCHECK"), std::string::npos) << text;
}

// Looks at errors and notices only; transcripts and other events pass unchecked.
inline void expect_no_key(const EngineEvent& event) {
    if (const auto* error = event.get_if<EngineEvent::Error>()) {
        expect_no_key(error->text);
    }
    if (const auto* notice = event.get_if<EngineEvent::Notice>()) {
        expect_no_key(notice->text);
    }
}

inline std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& received,
                                           std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& message : received) {
        // The object test comes first because value() throws on JSON that is not an object.
        if (message.is_object() && message.value("type", "") == type) {
            out.push_back(message);
        }
    }
    return out;
}

class OpenAiEngineTest : public ::testing::Test {
  protected:
    static OpenAiSettings settings_for(const FakeOpenAiServer& server, std::string_view host = "127.0.0.1") {
        OpenAiSettings settings;
        settings.api_key = kKey;
        auto url = openai_url_for_origin(server.origin(host));
        EXPECT_TRUE(url.has_value());
        // EXPECT_TRUE does not leave the function, so a failed URL needs a fallback here.
        settings.url = url.value_or("");
        settings.connect_timeout = 3s;
        settings.close_wait = 2s;
        return settings;
    }

    OpenResult open(const OpenAiSettings& settings, std::string language = "pt-BR") {
        auto engine = std::make_shared<OpenAiEngine>(settings);
        return runtime_.start(open_with(engine, std::move(language))).get();
    }

    static EngineError open_error(const OpenResult& result) {
        EXPECT_FALSE(result.has_value());
        // The EXPECT above lets execution go on, and reading error() from a successful result
        // would be undefined.
        if (result) {
            return {};
        }
        expect_no_key(result.error().display());
        return result.error();
    }

    // Every event until the queue ends; the queue keeps reporting its end.
    static std::vector<EngineEvent> drain(EngineSession& session) {
        std::vector<EngineEvent> events;
        while (auto event = session.events.receive_blocking()) {
            expect_no_key(*event);
            events.push_back(std::move(*event));
        }
        EXPECT_FALSE(session.events.receive_blocking().has_value());
        return events;
    }

    Runtime runtime_{2};

  private:
    // Both parameters are taken by value, so the coroutine frame keeps the engine and the language
    // alive until open has finished.
    static asio::awaitable<OpenResult> open_with(std::shared_ptr<OpenAiEngine> engine, std::string language) {
        co_return co_await engine->open(std::move(language));
    }
};

}  // namespace vesk::engines::openai_test
