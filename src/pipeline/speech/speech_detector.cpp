/*
 * Reports where speech begins and ends by testing each frame's level against an adaptive noise
 * floor and, when there is an estimator, its speech probability. process judges the frame against
 * the floor left by earlier frames, then updates the floor, then counts voiced and unvoiced runs
 * to decide on Onset or End. Frames must come in stream order, because all of this state carries
 * over.
 */
#include "pipeline/speech/speech_detector.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "audio/audio_format.h"
#include "common/env.h"

namespace vesk::pipeline {

namespace {
constexpr std::uint32_t kDefaultEndFrames = 25;
constexpr float kMinThreshold = kVoicedRms;
// Three 480-sample chunks: up to 479 samples left over plus a 960-sample frame make 1439.
constexpr std::size_t kBufferCapacity = 1'440;
}  // namespace

std::uint32_t vad_end_frames(std::optional<std::string_view> value) {
    if (!value) {
        return kDefaultEndFrames;
    }
    std::string_view text = *value;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return kDefaultEndFrames;
    }
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Trailing text, as in "500ms", and numbers too large for 32 bits both give the default.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return kDefaultEndFrames;
    }
    // Whole 20 ms frames, rounded down but at least one: 510 gives 25 and 10 gives 1.
    return std::max<std::uint32_t>(ms / 20, 1);
}

std::uint32_t vad_end_frames_from_env() {
    const auto value = env::get("VESK_VAD_END_MS");
    return value ? vad_end_frames(std::string_view(*value)) : vad_end_frames(std::nullopt);
}

SpeechDetector::SpeechDetector(std::unique_ptr<VoiceEstimator> estimator, std::uint32_t end_frames)
    : estimator_(std::move(estimator)), end_frames_(std::max<std::uint32_t>(end_frames, 1)) {
    if (estimator_) {
        buffer_.reserve(kBufferCapacity);
    }
}

float SpeechDetector::threshold() const {
    return std::max(4.0f * floor_, kMinThreshold);
}

float SpeechDetector::estimate(std::span<const float> frame) {
    for (const float s : frame) {
        // Stopping at the capacity means push_back never reallocates.
        if (buffer_.size() == buffer_.capacity()) {
            break;  // frames longer than 20 ms: the excess is not judged
        }
        buffer_.push_back(s * 32768.0f);
    }
    std::optional<float> best;
    std::size_t consumed = 0;
    while (buffer_.size() - consumed >= VoiceEstimator::kChunkSamples) {
        const std::span<const float, VoiceEstimator::kChunkSamples> chunk(buffer_.data() + consumed,
                                                                          VoiceEstimator::kChunkSamples);
        const float p = estimator_->process(chunk);
        // With several chunks in a frame the highest probability counts, so speech in only part of
        // it is still noticed.
        best = best ? std::max(*best, p) : p;
        consumed += VoiceEstimator::kChunkSamples;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (best) {
        // A frame that completes no chunk is judged by the previous result.
        last_probability_ = *best;
    }
    return last_probability_;
}

SpeechChange SpeechDetector::process(std::span<const float> frame) {
    const float r = audio::rms(frame);
    const float thr = threshold();
    // Quiet frames are fed to the estimator too, so it hears the stream without gaps.
    const float p = estimator_ ? estimate(frame) : 1.0f;

    bool voiced = false;
    if (r > thr) {
        quiet_run_ = 0;
        // Starting takes 0.9 but continuing only 0.5, so a wavering probability does not chop up
        // speech.
        voiced = !estimator_ || (in_speech_ ? p >= 0.5f : p >= 0.9f);
        if (!in_speech_ && !loud_episode_) {
            loud_episode_ = true;
            loud_length_ = 0;
        }
    } else {
        ++quiet_run_;
        // Up to four quiet frames in a row leave a loud episode open; the fifth closes it.
        if (quiet_run_ > 4) {
            loud_episode_ = false;
        }
    }

    if (in_speech_) {
        loud_episode_ = false;
    } else if (loud_episode_) {
        ++loud_length_;
    }

    // The floor falls fast and rises slowly, slowest on voiced frames so that speech does not lift
    // it much. From 0.010, a level of 0.110 moves it to 0.011 unvoiced but 0.01005 voiced.
    const float k = r < floor_ ? 0.2f : (voiced ? 0.0005f : 0.01f);
    floor_ += (r - floor_) * k;

    if (voiced) {
        ++onset_run_;
        offset_run_ = 0;
        // Two voiced frames in a row are needed, so a single click does not start speech.
        if (!in_speech_ && onset_run_ >= 2) {
            in_speech_ = true;
            loud_episode_ = false;
            return SpeechChange::Onset;
        }
        return SpeechChange::NoChange;
    }
    ++offset_run_;
    onset_run_ = 0;
    // Any voiced frame resets offset_run_, so only an unbroken run of end_frames_ unvoiced frames
    // ends speech.
    if (in_speech_ && offset_run_ >= end_frames_) {
        in_speech_ = false;
        return SpeechChange::End;
    }
    return SpeechChange::NoChange;
}

}  // namespace vesk::pipeline
