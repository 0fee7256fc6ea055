/*
 * Turns a directory of recorded phrases into clips ready to play. load() walks the phrase list,
 * decodes each file and stores it under the same normalised text that find() is later given; a
 * file that cannot be read or decoded is skipped, so the bank may end up empty. Clips are held
 * through shared pointers to const samples, so a player can keep one after the bank is gone.
 */
#include "pipeline/phrases/phrase_bank.h"

#include <algorithm>
#include <cmath>

#include "common/files.h"
#include "engines/pcm.h"
#include "engines/resampler.h"
#include "pipeline/audio_frame.h"
#include "pipeline/phrases/phrase_text.h"

namespace vesk::pipeline {

namespace {

constexpr std::uint32_t kFileRateHz = 24'000;
// Zeros fed after the clip so the filter's delayed tail comes out too.
constexpr std::size_t kTailSamples = 256;
constexpr float kAudible = 0.01f;
constexpr std::size_t kMargin = kFrameSamples;

}  // namespace

std::optional<std::vector<float>> PhraseBank::decode_clip(std::span<const std::uint8_t> pcm24k) {
    const std::vector<float> input = engines::pcm16_to_float(pcm24k);
    auto resampler = engines::Resampler::create(kFileRateHz, kSampleRateHz);
    if (!resampler) {
        return std::nullopt;
    }
    std::vector<float> out = resampler->process(input);
    // Counted at the input rate: 256 zeros at 24 kHz last about 10.7 ms.
    const std::vector<float> zeros(kTailSamples, 0.0f);
    const std::vector<float> tail = resampler->process(zeros);
    out.insert(out.end(), tail.begin(), tail.end());

    const auto loud = [](float s) { return std::fabs(s) > kAudible; };
    const auto first = std::find_if(out.begin(), out.end(), loud);
    if (first == out.end()) {
        return std::nullopt;
    }
    const auto last = std::find_if(out.rbegin(), out.rend(), loud);
    const auto first_index = static_cast<std::size_t>(first - out.begin());
    const auto last_index = out.size() - 1 - static_cast<std::size_t>(last - out.rbegin());
    // With a margin of 960 samples (20 ms at 48 kHz), a first loud sample at 500 gives begin 0 and
    // one at 5000 gives 4040; the test also keeps the unsigned subtraction from wrapping.
    const std::size_t begin = first_index > kMargin ? first_index - kMargin : 0;
    // end is exclusive, hence the + 1: a last loud sample at 9000 gives 9961, or the clip's length
    // if that is smaller.
    const std::size_t end = std::min(out.size(), last_index + kMargin + 1);
    return std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(begin),
                              out.begin() + static_cast<std::ptrdiff_t>(end));
}

PhraseBank PhraseBank::load(const std::filesystem::path& directory, std::string_view language) {
    PhraseBank bank;
    for (const std::string_view phrase : quick_phrase_list(language)) {
        const auto bytes = files::read(directory / phrase_file_name(phrase));
        if (!bytes) {
            continue;
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        auto clip = decode_clip(std::span<const std::uint8_t>(data, bytes->size()));
        if (!clip) {
            continue;
        }
        bank.insert(normalize_phrase(phrase), std::move(*clip));
    }
    return bank;
}

PhraseClip PhraseBank::find(const std::string& normalised) const {
    const auto it = clips_.find(normalised);
    return it == clips_.end() ? nullptr : it->second;
}

void PhraseBank::insert(std::string normalised, std::vector<float> samples) {
    clips_.insert_or_assign(std::move(normalised),
                            std::make_shared<const std::vector<float>>(std::move(samples)));
}

}  // namespace vesk::pipeline
