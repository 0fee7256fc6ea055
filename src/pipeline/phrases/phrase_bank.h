#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::pipeline {

// A ready-made voice clip: 48 kHz mono float samples, shared with whoever plays it.
using PhraseClip = std::shared_ptr<const std::vector<float>>;

// The clips of one language by normalised phrase. Immutable once loaded, so the pipelines share it freely.
class PhraseBank {
  public:
    PhraseBank() = default;

    // Every phrase of the language's list whose voice file in `directory` can be read and is not silent.
    static PhraseBank load(const std::filesystem::path& directory, std::string_view language);

    // A voice file's content (16-bit little-endian mono at 24 kHz) brought to 48 kHz, the resampler's
    // tail included, and trimmed to 20 ms around what is above 0.01; nothing when it is silent.
    static std::optional<std::vector<float>> decode_clip(std::span<const std::uint8_t> pcm24k);

    // The clip for a normalised text, or null.
    PhraseClip find(const std::string& normalised) const;
    void insert(std::string normalised, std::vector<float> samples);
    std::size_t size() const { return clips_.size(); }
    bool empty() const { return clips_.empty(); }

  private:
    std::unordered_map<std::string, PhraseClip> clips_;
};

}  // namespace vesk::pipeline
