#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "audio/audio_backend.h"
#include "engines/echo_engine.h"
#include "engines/runtime.h"
#include "pipeline/pipeline_fixture.h"
#include "pipeline/pipeline_set.h"
#include "support/sound_server.h"

namespace vesk::pipeline {
namespace {

using namespace std::chrono_literals;

// Whether a program's stream (not one the server's own modules make) is attached to the device named
// `device` of `devices` ("sources" or "sinks"); `streams` is "source-outputs" or "sink-inputs".
bool client_stream_on(const std::string& devices, const std::string& streams, const std::string& device) {
    const auto device_list = vesk::test::pactl("list short " + devices);
    const auto stream_list = vesk::test::pactl("list short " + streams);
    if (!device_list || !stream_list) {
        return false;
    }
    std::string index;
    std::istringstream device_lines(*device_list);
    for (std::string line; std::getline(device_lines, line);) {
        std::istringstream fields(line);
        std::string idx, name;
        fields >> idx >> name;
        if (name == device) {
            index = idx;
        }
    }
    std::istringstream stream_lines(*stream_list);
    for (std::string line; !index.empty() && std::getline(stream_lines, line);) {
        std::istringstream fields(line);
        std::string idx, attached_to, client;
        fields >> idx >> attached_to >> client;
        if (client != "-" && attached_to == index) {
            return true;
        }
    }
    return false;
}

// The outbound direction on the private sound server: speech played into the test microphone comes out
// of CABLE-A, as it is with translation off and through the echo engine with translation on.
class SoundServerPipelineTest : public testing::Test {
  protected:
    void SetUp() override {
        if (auto why = vesk::test::sound_server_unavailable()) {
            GTEST_SKIP() << *why;
        }
        backend = audio::make_system_backend();
    }

    // From the moment speech is written into the microphone until it is heard at the far end of the cable.
    std::optional<std::chrono::milliseconds> speech_delay(bool translating) {
        PipelineConfig config;
        config.outbound.capture_device = "Test Microphone";
        config.outbound.playback_device = "CABLE-A Input";
        config.outbound.language = "en-US";
        config.outbound.neural_detector = false;
        config.outbound.start_translating = translating;
        engines::Runtime runtime(2);
        auto set = PipelineSet::start(config, *backend, std::make_shared<engines::EchoEngine>(500ms), nullptr,
                                      runtime);
        EXPECT_TRUE(set) << (set ? "" : set.error().display());
        if (!set) {
            return std::nullopt;
        }
        auto listener = backend->open_capture("CABLE-A Output", {.buffer = 40ms, .fill_target = 20ms});
        auto mouth = backend->open_playback("Test Microphone Feed", {.buffer = 40ms, .fill_target = 20ms});
        EXPECT_TRUE(listener && mouth);
        if (!listener || !mouth) {
            return std::nullopt;
        }
        (*mouth)->set_policy(audio::PlayoutPolicy::pass_through());
        // Streams open on their own threads; on a busy machine that can take longer than the speech lasts.
        const auto ready_by = Clock::now() + 10s;
        while (Clock::now() < ready_by &&
               !(client_stream_on("sources", "source-outputs", "vesk_microphone") &&
                 client_stream_on("sinks", "sink-inputs", "vesk_cable_a") &&
                 client_stream_on("sources", "source-outputs", "vesk_cable_a_out") &&
                 client_stream_on("sinks", "sink-inputs", "vesk_mic_feed"))) {
            std::this_thread::sleep_for(50ms);
        }
        std::vector<float> heard;
        // Let the streams settle and the engine open, then drop what was heard so far.
        std::this_thread::sleep_for(700ms);
        (void)(*listener)->read(heard, 0ms);
        heard.clear();
        const auto speech = test::speech(1.0, 0.1f);
        const auto written_at = Clock::now();
        for (std::size_t i = 0; i < speech.size(); i += kFrameSamples) {
            (void)(*mouth)->write(std::span<const float>(speech.data() + i, kFrameSamples));
            std::this_thread::sleep_for(20ms);
            (void)(*listener)->read(heard, 0ms);
            if (test::voiced_samples(heard, 0.02f) > 480) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written_at);
            }
        }
        const auto until = Clock::now() + 3s;
        while (Clock::now() < until) {
            (void)(*listener)->read(heard, 20ms);
            if (test::voiced_samples(heard, 0.02f) > 480) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written_at);
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<audio::AudioBackend> backend;
};

TEST_F(SoundServerPipelineTest, VoicePassesThroughAndComesBackEchoed) {
    const auto direct = speech_delay(false);
    ASSERT_TRUE(direct) << "nothing came out of CABLE-A with translation off";
    const auto echoed = speech_delay(true);
    ASSERT_TRUE(echoed) << "nothing came out of CABLE-A with translation on";
    // The echo engine holds every frame for half a second before the translated-voice playout adds its own:
    // nothing of the voice comes back sooner. Not measured against the direct path, which alone can take
    // most of a second on a busy machine (seen: direct 750 ms, echoed 597 ms).
    EXPECT_GE(*echoed, 450ms) << "direct " << direct->count() << " ms, echoed " << echoed->count() << " ms";
    RecordProperty("direct_ms", static_cast<int>(direct->count()));
    RecordProperty("echoed_ms", static_cast<int>(echoed->count()));
}

}  // namespace
}  // namespace vesk::pipeline
