#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/speech/voice_estimator.h"

namespace vesk::pipeline {

// The hangover in frames for a VESK_VAD_END_MS value: max(ms / 20, 1) for a decimal unsigned 32-bit
// number (an optional leading "+"), else 25 (500 ms).
std::uint32_t vad_end_frames(std::optional<std::string_view> value);
// The same, read from the environment.
std::uint32_t vad_end_frames_from_env();

enum class SpeechChange : std::uint8_t { NoChange, Onset, End };

// Turns 20 ms frames into speech onsets and ends by loudness against an adaptive noise floor, optionally
// confirmed by a voice estimator so that loud non-speech (typing, clicks, slams) is not taken for speech.
class SpeechDetector {
  public:
    static constexpr std::uint32_t kLoudEpisodeGraceFrames = 20;

    // estimator may be null (loudness only).
    SpeechDetector(std::unique_ptr<VoiceEstimator> estimator, std::uint32_t end_frames);

    SpeechChange process(std::span<const float> frame);

    bool in_speech() const { return in_speech_; }
    bool loud_episode() const { return loud_episode_; }
    std::uint32_t loud_episode_length() const { return loud_length_; }
    std::uint32_t end_frames() const { return end_frames_; }
    bool has_estimator() const { return estimator_ != nullptr; }
    float noise_floor() const { return floor_; }
    float threshold() const;

  private:
    float estimate(std::span<const float> frame);

    std::unique_ptr<VoiceEstimator> estimator_;
    std::uint32_t end_frames_;
    float floor_ = 0.0014f;
    bool in_speech_ = false;
    std::uint32_t onset_run_ = 0;
    std::uint32_t offset_run_ = 0;
    std::uint32_t quiet_run_ = 0;
    bool loud_episode_ = false;
    std::uint32_t loud_length_ = 0;
    std::vector<float> buffer_;  // neural stage input, 16-bit range; capacity fixed at construction
    float last_probability_ = 0.0f;
};

}  // namespace vesk::pipeline
