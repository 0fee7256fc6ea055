#pragma once

// A synthetic conversation for the pipeline measurements: Portuguese utterances spoken by espeak-ng at
// 48 kHz, separated by 1-4 s pauses over a faint noise floor, with clicks and keyboard-like bursts in some
// pauses. Reproducible: a fixed seed. The noisy variant's pauses are 4 s longer and hold, in turn, music, a
// fan, a door slam and typing, at speech level, from 1 s after an utterance to 0.5 s before the next.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/room_audio.h"

namespace vesk::bench {

enum class Noise : std::uint8_t { Music, Fan, DoorSlam, Typing };
inline constexpr const char* kNoiseNames[] = {"music", "fan", "door slams", "typing"};

struct NoiseStretch {
    Noise kind = Noise::Music;
    std::size_t begin = 0;  // samples
    std::size_t end = 0;
};

struct Conversation {
    std::vector<float> samples;       // 48 kHz mono
    std::vector<std::size_t> onsets;  // first sample of each utterance's speech
    std::vector<std::size_t> ends;    // one past its last sample of speech
    std::size_t utterances = 0;
    std::vector<NoiseStretch> noises;  // the noisy variant's stretches between utterances
};

inline std::vector<float> speak(const std::string& text) {
    return test::room::speak(text, "pt", 50, 155);
}

// Adds a stretch of `kind` over [begin, end) of the samples, at about the level of the speech.
inline void add_noise_stretch(Conversation& c, Noise kind, std::size_t begin, std::size_t end,
                              std::mt19937& rng) {
    std::normal_distribution<float> white(0.0f, 1.0f);
    end = std::min(end, c.samples.size());
    if (kind == Noise::DoorSlam) {
        end = std::min(end, begin + 14'400);  // 300 ms: the thud and its ring
    }
    c.noises.push_back({kind, begin, end});
    float low = 0.0f;
    for (std::size_t i = begin; i < end; ++i) {
        const auto t = static_cast<double>(i - begin) / 48'000.0;
        float v = 0.0f;
        switch (kind) {
            case Noise::Music: {  // a chord every half second, each note with two harmonics
                static constexpr double chords[4][3] = {{261.63, 329.63, 392.0},
                                                        {220.0, 261.63, 329.63},
                                                        {174.61, 220.0, 261.63},
                                                        {196.0, 246.94, 293.66}};
                double sum = 0.0;
                for (const double f : chords[static_cast<std::size_t>(t * 2.0) % 4]) {
                    for (int h = 1; h <= 3; ++h) {
                        sum += 0.03 / h * std::sin(2.0 * std::numbers::pi * f * h * t);
                    }
                }
                v = static_cast<float>(sum);
                break;
            }
            case Noise::Fan:  // broadband, mostly low: filtered noise with a hum
                low += 0.05f * (white(rng) - low);
                v = 0.25f * low + 0.01f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 120.0 * t));
                break;
            case Noise::DoorSlam:  // a loud thud with a short ring
                v = static_cast<float>(std::exp(-t / 0.05)) *
                    (0.5f * white(rng) +
                     0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 90.0 * t)));
                break;
            case Noise::Typing: {  // a key every 120 ms, 8 ms each
                const std::size_t k = (i - begin) % 5'760;
                v = k < 384 ? 0.15f * std::exp(-static_cast<float>(k) / 80.0f) * white(rng) : 0.0f;
                break;
            }
        }
        c.samples[i] += v;
    }
}

inline Conversation make_conversation(double min_seconds, unsigned seed = 7, bool noisy = false) {
    static const char* const texts[] = {
        "Bom dia a todos, vamos começar a reunião de hoje.",
        "Eu acho que o relatório precisa de mais alguns dados antes de enviarmos.",
        "Sim.",
        "Você pode compartilhar a tela, por favor?",
        "O prazo do projeto foi adiado para a próxima sexta-feira.",
        "Entendi, faz sentido.",
        "Precisamos conversar com o time de vendas sobre os números do trimestre.",
        "Desculpa, eu estava no mudo.",
        "Quanto custa a nova versão do sistema?",
        "Perfeito, obrigado pela explicação.",
    };
    std::vector<std::vector<float>> spoken;
    for (const char* t : texts) {
        spoken.push_back(speak(t));
        if (spoken.back().empty()) {
            return {};
        }
    }
    std::mt19937 rng(seed);
    std::mt19937 extra(seed + 1000);  // the noisy variant's own draws: the clean conversation stays the same
    std::uniform_real_distribution<double> pause_s(1.0, 4.0);
    std::normal_distribution<float> hiss(0.0f, 0.0008f);
    std::uniform_int_distribution<int> chance(0, 9);
    Conversation c;
    auto add_noise = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            c.samples.push_back(hiss(rng));
        }
    };
    auto add_click = [&](std::size_t at) {  // a 3 ms mouse click
        for (std::size_t i = 0; i < 144 && at + i < c.samples.size(); ++i) {
            c.samples[at + i] += 0.4f * std::exp(-static_cast<float>(i) / 30.0f) * ((i % 2) ? 1.0f : -1.0f);
        }
    };
    auto add_typing = [&](std::size_t at, std::size_t keys) {  // keys every ~120 ms, 8 ms each
        for (std::size_t k = 0; k < keys; ++k) {
            const std::size_t start = at + k * 5'760;
            for (std::size_t i = 0; i < 384 && start + i < c.samples.size(); ++i) {
                c.samples[start + i] +=
                    0.15f * std::exp(-static_cast<float>(i) / 80.0f) * hiss(rng) / 0.0008f * 0.3f;
            }
        }
    };
    add_noise(48'000);
    std::size_t next = 0;
    while (static_cast<double>(c.samples.size()) / 48'000.0 < min_seconds) {
        const auto& u = spoken[next % spoken.size()];
        ++next;
        std::size_t first = 0;
        while (first < u.size() && std::fabs(u[first]) < 0.01f) {
            ++first;
        }
        std::size_t last = u.size();
        while (last > first && std::fabs(u[last - 1]) < 0.01f) {
            --last;
        }
        c.onsets.push_back(c.samples.size() + first);
        c.ends.push_back(c.samples.size() + last);
        for (float s : u) {
            c.samples.push_back(s * 0.5f + hiss(rng));
        }
        ++c.utterances;
        // The noisy variant's pauses are 4 s longer: room for the noise between the hangover and the next
        // utterance.
        const auto pause = static_cast<std::size_t>(pause_s(rng) * 48'000.0) + (noisy ? 192'000u : 0u);
        const std::size_t pause_start = c.samples.size();
        add_noise(pause);
        const int what = chance(rng);
        if (what < 2) {
            add_click(pause_start + pause / 2);
        } else if (what < 4) {
            add_typing(pause_start + pause / 4, 6);
        }
        // Past the previous utterance's hangover and tail (1 s), up to half a second before the next.
        if (noisy) {
            add_noise_stretch(c, static_cast<Noise>(c.noises.size() % 4), pause_start + 48'000,
                              pause_start + pause - 24'000, extra);
        }
    }
    return c;
}

}  // namespace vesk::bench
