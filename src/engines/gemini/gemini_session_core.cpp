/*
 * A session state machine that does no waiting of its own: audio, inbound items and the current
 * time are passed in, next_deadline tells when on_timer has work, and results are collected
 * through take_events and take_reconnect. A goAway raises a reconnect request; on_reconnected then
 * makes the new port current and lets the old connection drain while replies from the new one wait
 * in held_. end_drain replays them, and catch_up cuts long pauses to win back the time they
 * waited. Both failures and normal ends go through finish, after which further input is ignored.
 */
#include "engines/gemini/gemini_session_core.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/audio_constants.h"
#include "common/base64.h"
#include "engines/gemini/gemini_messages.h"
#include "engines/mask_secret.h"
#include "engines/pcm.h"

namespace vesk::engines {
namespace {

using nlohmann::json;

constexpr std::uint64_t kCongestionNoticeEvery = 50;
// Below this a 10 ms block is silence (the level the playout takes for it).
constexpr double kQuietRms = 0.0028;

// The pointer returned leads into the given object, so it is valid only while that JSON value
// lives unchanged.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A JSON pointer walked through objects only ("/a/b"; no escapes needed here). Missing or non-object
// steps read as absent instead of throwing.
const json* at_pointer(const json& value, std::string_view pointer) {
    const json* node = &value;
    // Each round drops the leading slash and takes one name: "/inlineData/data" gives
    // "inlineData", leaves "/data", then gives "data" and leaves nothing. An empty pointer returns
    // the value itself.
    while (!pointer.empty()) {
        pointer.remove_prefix(1);
        const auto slash = pointer.find('/');
        const std::string token(pointer.substr(0, slash));
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        node = member(*node, token.c_str());
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node;
}

const std::string* text_at(const json& value, std::string_view pointer) {
    const json* node = at_pointer(value, pointer);
    return node != nullptr && node->is_string() ? node->get_ptr<const std::string*>() : nullptr;
}

double rms(std::span<const float> samples) {
    double sum = 0.0;
    for (const float s : samples) {
        sum += static_cast<double>(s) * static_cast<double>(s);
    }
    // Empty input counts as silence and avoids a division by zero.
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

bool voiced(const std::vector<float>& samples) {
    return rms(samples) > static_cast<double>(kVoicedRms);
}

}  // namespace

GeminiSessionCore::GeminiSessionCore(GeminiSettings settings, std::string target_language,
                                     std::unique_ptr<GeminiConnectionPort> first, Clock::time_point now)
    : settings_(std::move(settings)),
      target_language_(std::move(target_language)),
      current_(std::move(first)),
      input_resampler_(Resampler::create(kSampleRateHz, kGeminiInputRateHz).value()),
      last_audio_(now) {}

void GeminiSessionCore::on_chunk(std::span<const float> chunk, Clock::time_point now) {
    if (finished_ || !input_open_) {
        return;
    }
    // Set before resampling, so even a chunk too short to yield output postpones the keep-alive.
    last_audio_ = now;
    const auto samples = input_resampler_.process(chunk);
    if (samples.empty()) {
        return;
    }
    std::string message = gemini_audio_message(float_to_pcm16(samples));
    // Frames the writer discarded since the last look are reported here, because take_stale resets
    // the count as it reads it.
    if (const auto stale = current_->take_stale(); stale != 0) {
        emit(EngineEvent::Notice(
            fmt::format("rede lenta: {} frame(s) velho(s) descartado(s) antes do envio", stale)));
    }
    if (current_->queue(std::move(message), FrameUse::Droppable, now) == SendResult::Full) {
        // The old count is tested, so counting from 0 the notices come at drops 1, 51 and 101
        // rather than for each frame.
        const bool notify = dropped_ % kCongestionNoticeEvery == 0;
        ++dropped_;
        if (notify) {
            emit(EngineEvent::Notice(fmt::format("rede congestionada: {} frame(s) descartado(s)", dropped_)));
        }
    }
}

void GeminiSessionCore::on_input_end(Clock::time_point now) {
    if (finished_ || !input_open_) {
        return;
    }
    // Closing the input first makes a second call do nothing, so the end message and the grace
    // period start only once.
    input_open_ = false;
    current_->queue(gemini_end_message(), FrameUse::Control, now);
    end_deadline_ = now + settings_.end_grace;
}

void GeminiSessionCore::on_timer(Clock::time_point now) {
    if (finished_) {
        return;
    }
    // The drain is settled before the end deadline is looked at: replaying held replies can push
    // that deadline back, or finish the session outright.
    if (draining() && (now >= *drain_quiet_until_ || now >= *drain_until_)) {
        end_drain(now);
        if (finished_) {
            return;
        }
    }
    // Not while draining: the held replies of the new connection still have to be delivered.
    if (end_deadline_ && now >= *end_deadline_ && !draining()) {
        finish(EngineEvent::Closed());
        return;
    }
    if (input_open_ && now - last_audio_ >= settings_.keep_alive_idle) {
        // Restarts the idle count, so the next keep-alive comes a full idle period later and not
        // on the next timer call.
        last_audio_ = now;
        current_->queue(gemini_keep_alive_message(), FrameUse::Droppable, now);
    }
}

std::optional<GeminiSessionCore::Clock::time_point> GeminiSessionCore::next_deadline() const {
    if (finished_) {
        return std::nullopt;
    }
    std::optional<Clock::time_point> next = end_deadline_;
    // The drain deadline replaces the end deadline instead of being compared with it. on_timer
    // ignores the end deadline while draining, so returning one already past would wake the caller
    // again and again for nothing.
    if (draining()) {
        next = std::min(*drain_quiet_until_, *drain_until_);
    }
    if (input_open_) {
        const auto keep_alive = last_audio_ + settings_.keep_alive_idle;
        if (!next || keep_alive < *next) {
            next = keep_alive;
        }
    }
    return next;
}

void GeminiSessionCore::on_inbound(const GeminiInbound& item, Clock::time_point now) {
    if (finished_) {
        return;
    }
    if (item.generation != generation_ && item.generation != retired_generation_) {
        return;  // a connection already let go of: its replies would land among the current ones
    }
    // Replies from the new connection wait so that they come out after the rest of the old one's.
    // The time of the first one held is kept, as it measures the delay to win back.
    if (draining() && item.generation == generation_) {
        if (!held_since_) {
            held_since_ = now;
        }
        held_.push_back(item);
        return;
    }
    // An item without a message is the closed mark. From the retired connection it means nothing
    // more will come, so the held replies can be released.
    if (item.message) {
        handle_message(*item.message, item.generation, now);
    } else if (item.generation == retired_generation_) {
        end_drain(now);
    } else {
        handle_closed(item);
    }
}

void GeminiSessionCore::end_drain(Clock::time_point now) {
    retiring_.reset();  // its writer closes the old connection
    retired_generation_.reset();
    drain_quiet_until_.reset();
    drain_until_.reset();
    if (held_since_) {
        // The budget is the waiting time in output samples: 2,000 ms at 48 kHz gives 2,000 *
        // 48,000 / 1,000 = 96,000 samples of silence that catch_up may remove.
        catch_up_budget_ = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *held_since_).count() *
            static_cast<std::int64_t>(kSampleRateHz) / 1000);
        catch_up_until_ = now + settings_.catch_up_window;
        silent_run_ = 0;
        held_since_.reset();
    }
    // The list is moved out first because finish clears held_, which would otherwise happen under
    // this loop. Replay goes back through on_inbound, so a held goAway or closed mark takes effect
    // in its original order.
    for (auto& item : std::exchange(held_, {})) {
        if (finished_) {
            break;
        }
        on_inbound(item, now);
    }
}

void GeminiSessionCore::handle_closed(const GeminiInbound& item) {
    if (item.generation != generation_) {
        if (retired_generation_ == item.generation) {
            retired_generation_.reset();
        }
        return;
    }
    // Losing the old connection is expected during a renewal. The session stays alive and
    // current_closed_ tells on_reconnected that there is nothing left to drain.
    if (reconnecting_ && input_open_) {
        current_closed_ = true;
        emit(EngineEvent::Notice("conexão fechada durante a renovação; aguardando a nova"));
        return;
    }
    // Once the input has ended, a close counts as a normal end even when the item is marked as
    // failed.
    if (!input_open_) {
        finish(EngineEvent::Closed());
        return;
    }
    if (item.end == GeminiEnd::Failed) {
        // A read error or a dead path: the service did not close anything, the reason says what happened.
        finish(EngineEvent::Error(masked(item.close_reason)));
        return;
    }
    finish(EngineEvent::Error("o servidor fechou a conexão: " + masked(item.close_reason)));
}

void GeminiSessionCore::handle_message(const json& message, std::uint64_t generation, Clock::time_point now) {
    if (!message.is_object()) {
        return;
    }
    // An error ends the session whichever of the two connections reported it, and the rest of the
    // message is not read.
    if (const json* error = member(message, "error")) {
        finish(EngineEvent::Error(masked(gemini_error_text(*error))));
        return;
    }
    // The service sends an empty handle when the session cannot be resumed; keep the last usable one.
    if (const std::string* handle = text_at(message, "/sessionResumptionUpdate/newHandle");
        handle != nullptr && !handle->empty()) {
        handle_ = *handle;
    }
    if (member(message, "goAway") != nullptr) {
        // Only the current connection can ask for a renewal, and only one runs at a time. While
        // draining, messages from the current connection are held, so a second goAway is handled
        // after the drain and there is at most one retiring connection. The handle was read just
        // above, so one sent in this same message is used for the reconnect.
        if (generation == generation_ && input_open_ && !reconnecting_) {
            reconnecting_ = true;
            reconnect_requested_ = true;
        }
        return;
    }
    if (auto usage = gemini_usage(message)) {
        emit(std::move(*usage));
    }
    bool active = false;
    bool audio = false;
    bool turn_over = false;
    if (const json* content = member(message, "serverContent")) {
        handle_server_content(*content, active, audio, turn_over, now);
        if (finished_) {
            return;
        }
    }
    // After the input ends, each reply with voice or translated text restarts the grace period.
    // Silent audio does not, so a service that streams silence cannot keep the session open.
    if (active && !input_open_) {
        end_deadline_ = now + settings_.end_grace;
    }
    // The old connection heard the end of its input at the switch-over: once its turn is complete it has
    // said all it will, and a short silence after its last audio means the same.
    if (draining() && generation == retired_generation_) {
        if (turn_over) {
            end_drain(now);
        } else if (audio) {
            drain_quiet_until_ = now + settings_.drain_after_audio;
        }
    }
}

void GeminiSessionCore::handle_server_content(const json& content, bool& active, bool& audio, bool& turn_over,
                                              Clock::time_point now) {
    if (const json* parts = at_pointer(content, "/modelTurn/parts"); parts != nullptr && parts->is_array()) {
        for (const auto& part : *parts) {
            const std::string* data = text_at(part, "/inlineData/data");
            if (data == nullptr) {
                continue;
            }
            const auto bytes = base64::decode(*data);
            // A part that is not valid base64 is skipped alone; the other parts of the message are
            // still played.
            if (!bytes) {
                continue;
            }
            const std::string* mime = text_at(part, "/inlineData/mimeType");
            const std::uint32_t rate = gemini_part_rate(mime != nullptr ? std::string_view(*mime) : "");
            const auto samples = pcm16_to_float(*bytes);
            if (voiced(samples)) {
                active = true;
            }
            // Successive parts at one rate share a resampler; a change of rate replaces it.
            if (!output_resampler_ || output_rate_hz_ != rate) {
                output_resampler_.emplace(Resampler::create(rate, kSampleRateHz).value());
                output_rate_hz_ = rate;
            }
            // Set for silent audio too, and even if catch_up removes it all, since the drain's
            // quiet period counts from the last audio received, voiced or not.
            audio = true;
            auto resampled = catch_up(output_resampler_->process(samples), now);
            if (!resampled.empty()) {
                emit(EngineEvent::Audio(std::move(resampled)));
            }
        }
    }
    if (const std::string* text = text_at(content, "/outputTranscription/text")) {
        emit(EngineEvent::TranslatedText(*text));
        active = true;
    }
    const auto flag = [&](std::string_view pointer) {
        const json* node = at_pointer(content, pointer);
        return node != nullptr && node->is_boolean() && node->get<bool>();
    };
    // Any one of the three flags ends the turn, and only a JSON true counts, not a string or a
    // number.
    turn_over = flag("/turnComplete") || flag("/generationComplete") || flag("/outputTranscription/finished");
    // The transcript of the input does not set active, so it does not extend the grace period
    // after the input ends.
    if (const std::string* text = text_at(content, "/inputTranscription/text")) {
        emit(EngineEvent::SourceText(*text));
    }
}

std::optional<std::uint64_t> GeminiSessionCore::on_reconnected(
    std::expected<std::unique_ptr<GeminiConnectionPort>, EngineError> result, Clock::time_point now) {
    // A result that arrives too late is dropped with its port, which makes that connection's
    // writer close it.
    if (finished_ || !reconnecting_) {
        return std::nullopt;
    }
    reconnecting_ = false;
    if (!result) {
        finish(
            EngineEvent::Error("falha ao reconectar depois do goAway: " + masked(result.error().display())));
        return std::nullopt;
    }
    // The service translates a few seconds behind the speaker: the old connection is told the input ended
    // and kept for reading, so the translation of what it already had is not lost.
    if (input_open_) {
        // Must be queued before current_ is moved to retiring_ or replaced below.
        current_->queue(gemini_end_message(), FrameUse::Control, now);
    }
    // The flag is cleared as it is read, ready for the next renewal. The quiet deadline moves on
    // with each audio reply, while drain_until_ is fixed and bounds the whole drain. If the old
    // connection is already closed no drain starts, and the new replies pass straight through.
    if (!std::exchange(current_closed_, false)) {
        retiring_ = std::move(current_);
        retired_generation_ = generation_;
        drain_quiet_until_ = now + settings_.drain_quiet;
        drain_until_ = now + settings_.drain_limit;
    }
    // Retiring has to record the old number before this. The new number is returned because
    // inbound items must carry it to be taken as current.
    ++generation_;
    current_ = std::move(*result);
    // The old connection took the end of input with it; the resumed one must hear it too or the service
    // keeps waiting for audio.
    if (!input_open_) {
        current_->queue(gemini_end_message(), FrameUse::Control, now);
    }
    emit(EngineEvent::Notice(
        fmt::format("conexão renovada pelo goAway (sessão {})", reconnect_resumes_ ? "retomada" : "nova")));
    return generation_;
}

std::vector<float> GeminiSessionCore::catch_up(std::vector<float> samples, Clock::time_point now) {
    if (catch_up_budget_ == 0) {
        return samples;
    }
    // Past the window any unused budget is discarded, so later pauses are played in full.
    if (now >= catch_up_until_) {
        catch_up_budget_ = 0;
        return samples;
    }
    // A pause setting of 200 ms at 48 kHz would be 9,600 samples: the first 20 silent 10 ms blocks
    // are kept and removal starts with the 21st.
    const auto keep_pause = static_cast<std::size_t>(settings_.catch_up_pause.count()) * kSampleRateHz / 1000;
    std::vector<float> kept;
    kept.reserve(samples.size());
    for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
        const std::size_t n = std::min(kBlockSamples, samples.size() - at);
        const std::span<const float> block(samples.data() + at, n);
        const bool silent = rms(block) < kQuietRms;
        // The run is a member, so a pause split over several replies is measured as one; a single
        // louder block resets it. Removed blocks still count towards it.
        silent_run_ = silent ? silent_run_ + n : 0;
        // The budget is unsigned, so a block larger than what is left is kept rather than wrapping
        // it round.
        if (silent && silent_run_ > keep_pause && catch_up_budget_ >= n) {
            catch_up_budget_ -= n;
            continue;
        }
        kept.insert(kept.end(), block.begin(), block.end());
    }
    return kept;
}

// Works after finish as well, which is how the final Error or Closed event is collected.
std::vector<EngineEvent> GeminiSessionCore::take_events() {
    return std::exchange(events_, {});
}

std::optional<GeminiSessionCore::Reconnect> GeminiSessionCore::take_reconnect() {
    if (!reconnect_requested_ || finished_) {
        return std::nullopt;
    }
    // Each request is handed out once, while reconnecting_ stays set until on_reconnected. Whether
    // a handle was used is noted now, because the old connection may still deliver a new handle
    // before the result arrives.
    reconnect_requested_ = false;
    reconnect_resumes_ = handle_.has_value();
    return Reconnect{handle_};
}

void GeminiSessionCore::emit(EngineEvent event) {
    events_.push_back(std::move(event));
}

void GeminiSessionCore::finish(EngineEvent last) {
    // The last event is queued before the ports are dropped. From here on current_ is null, so the
    // entry points that use it must test finished_ first.
    emit(std::move(last));
    finished_ = true;
    reconnecting_ = false;
    reconnect_requested_ = false;
    current_.reset();
    retiring_.reset();
    held_.clear();
}

// Text from the service or the connection passes through here before it enters an Error event, so
// that the key does not reach logs or the user.
std::string GeminiSessionCore::masked(std::string_view text) const {
    return mask_secret(text, settings_.api_key, KeyPlacement::UrlQuery);
}

}  // namespace vesk::engines
