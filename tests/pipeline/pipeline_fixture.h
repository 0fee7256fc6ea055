#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "audio/sim/sim_backend.h"
#include "engines/echo_engine.h"
#include "engines/runtime.h"
#include "pipeline/pipeline_set.h"
#include "support/scripted_engine.h"
#include "test_audio.h"

namespace vesk::pipeline::test {

using namespace std::chrono_literals;

inline audio::DeviceInfo device(std::string id, std::string name, audio::DeviceKind kind,
                                bool is_default = false) {
    return audio::DeviceInfo{.id = std::move(id),
                             .name = std::move(name),
                             .sample_rate_hz = 48'000,
                             .channels = 2,
                             .kind = kind,
                             .is_default = is_default};
}

// `seconds` of a 300 Hz tone at the given level (voiced speech for the loudness detector).
inline std::vector<float> speech(double seconds, float level = 0.05f) {
    std::vector<float> out;
    const auto frames = static_cast<std::size_t>(seconds * 50.0);
    for (std::size_t i = 0; i < frames; ++i) {
        const Frame f = tone_frame(level, 300.0, i * kFrameSamples);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

inline std::size_t voiced_samples(const std::vector<float>& out, float above = 0.01f) {
    std::size_t n = 0;
    for (float s : out) {
        if (std::fabs(s) > above) {
            ++n;
        }
    }
    return n;
}

// Simulated devices, a runtime, and the events of a started set, on the simulated backend's clock: waits
// step that clock 10 ms at a time, each step letting the pipeline catch up before the next, so a test
// takes as long as the work it causes rather than the time it simulates. A test whose engine measures real
// time (a network connection) sets `realtime` in its constructor: the clock then follows the wall clock.
class PipelineFixture : public testing::Test {
  protected:
    static constexpr std::chrono::milliseconds kStep{10};

    void SetUp() override {
        using audio::DeviceKind;
        sim.add_device(device("mic", "Microfone USB", DeviceKind::Capture, true));
        sim.add_device(device("headset_mic", "Headset Mic", DeviceKind::Capture));
        sim.add_device(device("cable_a_out", "CABLE-A Output (Virtual Cable)", DeviceKind::Capture));
        sim.add_device(device("cable_b_out", "CABLE-B Output (Virtual Cable)", DeviceKind::Capture));
        sim.add_device(device("cable_a_in", "CABLE-A Input (Virtual Cable)", DeviceKind::Playback));
        sim.add_device(device("cable_b_in", "CABLE-B Input (Virtual Cable)", DeviceKind::Playback));
        sim.add_device(device("phones", "Fones de ouvido", DeviceKind::Playback, true));
        if (realtime) {
            sim.run_realtime();
        } else {
            extensions.clock = &sim.clock();
        }
        config.outbound = outbound_config();
        config.timing.backoff = {100ms, 200ms, 400ms, 800ms, 1600ms, 3000ms};
    }

    void TearDown() override {
        // A direction stops within one capture read, which ends on the clock: let it run meanwhile.
        sim.run_realtime();
        set.reset();
        sim.stop_realtime();
    }

    // Stops the set as TearDown does.
    void stop_set() {
        sim.run_realtime();
        set->stop();
        if (!realtime) {
            sim.stop_realtime();
        }
    }

    // The echo engine on the fixture's clock.
    std::shared_ptr<engines::EchoEngine> echo(
        std::chrono::milliseconds delay = engines::EchoEngine::kDefaultDelay) {
        return std::make_shared<engines::EchoEngine>(delay, realtime ? steady_time() : sim.clock());
    }

    // One step of the clock: the devices run 10 ms, then the processing threads and the runtime finish
    // what that caused.
    void step() {
        sim.advance(kStep);
        sim.settle_readers();
        // Twice: what the runtime runs may queue more for it (a forwarded event, a translated chunk).
        for (int i = 0; i < 3; ++i) {
            runtime_barrier();
        }
        while (auto event = set->events().try_receive()) {
            seen.push_back(std::move(*event));
        }
    }

    // Returns once both runtime threads have run a task posted now: every task queued before has ended.
    void runtime_barrier() {
        struct Meeting {
            std::mutex mutex;
            std::condition_variable cv;
            int arrived = 0;
            int left = 0;
        };
        auto meeting = std::make_shared<Meeting>();
        for (int i = 0; i < kRuntimeThreads; ++i) {
            boost::asio::post(runtime.executor(), [meeting] {
                std::unique_lock lock(meeting->mutex);
                ++meeting->arrived;
                meeting->cv.notify_all();
                meeting->cv.wait_for(lock, 1s, [&] { return meeting->arrived == kRuntimeThreads; });
                ++meeting->left;
                meeting->cv.notify_all();
            });
        }
        std::unique_lock lock(meeting->mutex);
        meeting->cv.wait_for(lock, 2s, [&] { return meeting->left == kRuntimeThreads; });
    }

    static DirectionConfig outbound_config() {
        DirectionConfig c;
        c.capture_device = "Microfone USB";
        c.playback_device = "CABLE-A Input";
        c.language = "en-US";
        c.neural_detector = false;
        c.start_translating = true;
        return c;
    }
    static DirectionConfig inbound_config() {
        DirectionConfig c;
        c.capture_device = "CABLE-B Output";
        c.playback_device = "Fones";
        c.language = "pt-BR";
        c.automatic_gain = false;
        c.neural_detector = false;
        return c;
    }

    std::expected<PipelineSet, PipelineError> try_start(engines::EnginePtr engine,
                                                        engines::EnginePtr inbound_engine = nullptr) {
        if (!realtime) {
            for (const auto* e : {&engine, &inbound_engine}) {
                if (auto scripted = std::dynamic_pointer_cast<const vesk::test::ScriptedEngine>(*e)) {
                    scripted->use_clock(sim.clock());
                }
            }
        }
        return PipelineSet::start(config, sim, std::move(engine), std::move(inbound_engine), runtime,
                                  extensions);
    }
    PipelineSet& start(engines::EnginePtr engine, engines::EnginePtr inbound_engine = nullptr) {
        auto started = try_start(std::move(engine), std::move(inbound_engine));
        if (!started) {
            ADD_FAILURE() << started.error().display();
            std::abort();
        }
        set.emplace(std::move(*started));
        return *set;
    }
    PipelineHandle& out() { return *set->outbound(); }

    // Collects events until one matches (or the time runs out); every event seen stays in `seen`.
    const DirectedEvent* wait_for(const std::function<bool(const DirectedEvent&)>& match,
                                  std::chrono::milliseconds timeout = 5000ms, std::size_t from = 0) {
        for (std::size_t i = from; i < seen.size(); ++i) {
            if (match(seen[i])) {
                return &seen[i];
            }
        }
        if (!realtime) {
            const auto deadline = sim.now() + timeout;
            while (sim.now() < deadline) {
                const std::size_t before = seen.size();
                step();
                for (std::size_t i = before; i < seen.size(); ++i) {
                    if (match(seen[i])) {
                        return &seen[i];
                    }
                }
            }
            return nullptr;
        }
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto event = set->events().receive_for(20ms);
            if (!event) {
                continue;
            }
            seen.push_back(std::move(*event));
            if (match(seen.back())) {
                return &seen.back();
            }
        }
        return nullptr;
    }
    const DirectedEvent* wait_kind(PipelineEvent::Kind kind, std::chrono::milliseconds timeout = 5000ms,
                                   std::size_t from = 0) {
        return wait_for([kind](const DirectedEvent& e) { return e.event.kind() == kind; }, timeout, from);
    }
    const DirectedEvent* wait_text(PipelineEvent::Kind kind, const std::string& prefix,
                                   std::chrono::milliseconds timeout = 5000ms, std::size_t from = 0) {
        return wait_for(
            [&](const DirectedEvent& e) {
                if (e.event.kind() != kind) {
                    return false;
                }
                const std::string* text = nullptr;
                if (auto* n = e.event.get_if<PipelineEvent::Notice>()) {
                    text = &n->text;
                } else if (auto* er = e.event.get_if<PipelineEvent::Error>()) {
                    text = &er->text;
                }
                return text && text->starts_with(prefix);
            },
            timeout, from);
    }
    // Gathers what arrives during `d`.
    void collect_for(std::chrono::milliseconds d) {
        wait_for([](const DirectedEvent&) { return false; }, d);
    }
    std::size_t count(PipelineEvent::Kind kind, std::size_t from = 0) const {
        std::size_t n = 0;
        for (std::size_t i = from; i < seen.size(); ++i) {
            n += seen[i].event.kind() == kind ? 1u : 0u;
        }
        return n;
    }

    static constexpr int kRuntimeThreads = 2;
    bool realtime = false;
    audio::sim::SimBackend sim;
    engines::Runtime runtime{kRuntimeThreads};
    PipelineConfig config;
    StartExtensions extensions;
    std::optional<PipelineSet> set;
    std::vector<DirectedEvent> seen;
};

}  // namespace vesk::pipeline::test
