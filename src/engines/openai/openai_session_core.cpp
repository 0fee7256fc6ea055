/*
 * Decides what a running session sends and reports. Caller audio is resampled to 24 kHz and queued
 * on the outlet, service messages become events, and each handler returns its events for the
 * session task to deliver. Two flags steer it: clearing `input_open_` stops audio and makes a
 * later connection end a normal one, and `finished_` silences the handlers once Error or Closed
 * has been returned.
 */
#include "engines/openai/openai_session_core.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/audio_constants.h"
#include "engines/mask_secret.h"
#include "engines/openai/openai_messages.h"
#include "engines/openai/openai_server_event.h"

namespace vesk::engines {
namespace {

Resampler make_resampler(std::uint32_t from_hz, std::uint32_t to_hz) {
    // Both rates are positive constants, so creation cannot fail.
    return std::move(*Resampler::create(from_hz, to_hz));
}

}  // namespace

OpenAiSessionCore::OpenAiSessionCore(std::string api_key, std::chrono::milliseconds keepalive_idle,
                                     std::chrono::milliseconds close_wait, OpenAiFrameOutlet outlet,
                                     Clock::time_point now)
    : api_key_(std::move(api_key)),
      keepalive_idle_(keepalive_idle),
      close_wait_(close_wait),
      outlet_(std::move(outlet)),
      input_resampler_(make_resampler(kSampleRateHz, kServiceRateHz)),
      output_resampler_(make_resampler(kServiceRateHz, kSampleRateHz)),
      last_audio_(now) {}

std::string OpenAiSessionCore::masked(std::string_view text) const {
    return mask_secret(text, api_key_, KeyPlacement::Header);
}

OpenAiSessionCore::Events OpenAiSessionCore::finish(EngineEvent last) {
    // Set before the last event is handed out, so that frames, ticks or a deadline still waiting
    // to be processed produce nothing more.
    finished_ = true;
    Events events;
    events.push_back(std::move(last));
    return events;
}

OpenAiSessionCore::Events OpenAiSessionCore::on_tick(Clock::time_point now) {
    // A silent frame leaves `last_audio_` alone, so once the idle time has passed each further
    // tick queues another one until a chunk arrives.
    if (finished_ || !input_open_ || now - last_audio_ < keepalive_idle_) {
        return {};
    }
    static const std::vector<float> kSilence(kKeepaliveSamples, 0.0f);
    if (outlet_.queue(openai_messages::audio_append(kSilence), true) == SendResult::Sent) {
        // Silence counts toward usage too, but is reported with a later chunk: ten silent frames
        // add 24000 samples, a full second, without a Usage event here.
        billed_samples_ += kKeepaliveSamples;
    }
    return {};
}

OpenAiSessionCore::Events OpenAiSessionCore::on_chunk(std::span<const float> chunk_48k,
                                                      Clock::time_point now) {
    Events events;
    if (finished_ || !input_open_) {
        return events;
    }
    // Set before resampling, so a chunk that yields no output yet still postpones the keep-alive.
    last_audio_ = now;
    const std::vector<float> samples = input_resampler_.process(chunk_48k);
    if (samples.empty()) {
        return events;
    }
    if (const std::uint64_t stale = outlet_.take_stale(); stale != 0) {
        events.emplace_back(EngineEvent::Notice(
            fmt::format("rede lenta: {} frame(s) velho(s) descartado(s) antes do envio", stale)));
    }
    if (outlet_.queue(openai_messages::audio_append(samples), true) == SendResult::Sent) {
        billed_samples_ += samples.size();
        // Usage goes out once at least a second has built up: fifty chunks of 480 samples make
        // 24000, reported as 1.0 s and about 0.00057 USD. The whole sum is reported, so no
        // remainder is carried over.
        if (billed_samples_ >= kServiceRateHz) {
            const double seconds = static_cast<double>(billed_samples_) / kServiceRateHz;
            events.emplace_back(EngineEvent::Usage(0, 0, seconds, seconds / 60.0 * kUsdPerMinute));
            billed_samples_ = 0;
        }
    } else {
        ++dropped_frames_;
        // Notices come at the 1st, 50th and 100th drop and so on, so lasting congestion does not
        // flood the caller.
        if (dropped_frames_ == 1 || dropped_frames_ % 50 == 0) {
            events.emplace_back(EngineEvent::Notice(
                fmt::format("rede congestionada: {} frame(s) descartado(s)", dropped_frames_)));
        }
    }
    return events;
}

OpenAiSessionCore::Events OpenAiSessionCore::on_input_end(Clock::time_point now) {
    if (finished_ || !input_open_) {
        return {};
    }
    // Cleared first so that no audio or silence is queued after session.close.
    input_open_ = false;
    // A writer that is already gone will show up as the connection ending.
    (void)outlet_.queue(openai_messages::session_close(), false);
    close_deadline_ = now + close_wait_;
    return {};
}

OpenAiSessionCore::Events OpenAiSessionCore::on_message(const nlohmann::json& message) {
    if (finished_) {
        return {};
    }
    OpenAiServerEvent event = OpenAiServerEvent::from_json(message);
    Events events;
    if (auto* audio = std::get_if<OpenAiServerEvent::AudioDelta>(&event.payload)) {
        std::vector<float> samples = output_resampler_.process(audio->samples_24k);
        if (!samples.empty()) {
            events.emplace_back(EngineEvent::Audio(std::move(samples)));
        }
    } else if (auto* source = std::get_if<OpenAiServerEvent::InputTranscript>(&event.payload)) {
        events.emplace_back(EngineEvent::SourceText(std::move(source->text)));
    } else if (auto* translated = std::get_if<OpenAiServerEvent::OutputTranscript>(&event.payload)) {
        events.emplace_back(EngineEvent::TranslatedText(std::move(translated->text)));
    } else if (const auto* error = event.get_if<OpenAiServerEvent::Error>()) {
        return finish(EngineEvent::Error(masked(error->text)));
    } else if (event.get_if<OpenAiServerEvent::SessionClosed>() != nullptr) {
        return finish(EngineEvent::Closed());
    }
    // session.updated again, or anything unknown: nothing to do once the session runs.
    return events;
}

OpenAiSessionCore::Events OpenAiSessionCore::on_close_frame(std::string_view reason) {
    if (finished_) {
        return {};
    }
    // A close while the caller may still send is an error; after session.close it is an expected
    // end, even without session.closed.
    if (input_open_) {
        return finish(EngineEvent::Error(masked(fmt::format("conexão fechada: {}", reason))));
    }
    return finish(EngineEvent::Closed());
}

OpenAiSessionCore::Events OpenAiSessionCore::on_connection_end() {
    if (finished_) {
        return {};
    }
    if (input_open_) {
        return finish(EngineEvent::Error("conexão fechada sem session.closed"));
    }
    return finish(EngineEvent::Closed());
}

OpenAiSessionCore::Events OpenAiSessionCore::on_read_error(std::string_view what) {
    if (finished_) {
        return {};
    }
    // Unlike a close or a drop, a read error is reported as Error even after the input has ended.
    return finish(EngineEvent::Error(masked(what)));
}

OpenAiSessionCore::Events OpenAiSessionCore::on_close_deadline() {
    if (finished_) {
        return {};
    }
    // The deadline is set only when the input ends, so running out of time counts as a normal
    // close.
    return finish(EngineEvent::Closed());
}

}  // namespace vesk::engines
