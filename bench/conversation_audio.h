#pragma once

// A synthetic conversation for the pipeline measurements: Portuguese utterances spoken by espeak-ng at
// 48 kHz, separated by 1-4 s pauses over a faint noise floor, with clicks and keyboard-like bursts in some
// pauses. Reproducible: a fixed seed.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/room_audio.h"

namespace vesk::bench {

struct Conversation {
    std::vector<float> samples;       // 48 kHz mono
    std::vector<std::size_t> onsets;  // first sample of each utterance's speech
    std::vector<std::size_t> ends;    // one past its last sample of speech
    std::size_t utterances = 0;
};

inline std::vector<float> speak(const std::string& text) {
    return test::room::speak(text, "pt", 50, 155);
}

inline Conversation make_conversation(double min_seconds, unsigned seed = 7) {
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
        const auto pause = static_cast<std::size_t>(pause_s(rng) * 48'000.0);
        const std::size_t pause_start = c.samples.size();
        add_noise(pause);
        const int what = chance(rng);
        if (what < 2) {
            add_click(pause_start + pause / 2);
        } else if (what < 4) {
            add_typing(pause_start + pause / 4, 6);
        }
    }
    return c;
}

}  // namespace vesk::bench
