#pragma once

// Material for echo-canceller checks (header only, so the benchmark can use it too): a voice spoken by
// espeak-ng at 48 kHz, a synthetic room impulse response (a pre-delay, a direct path and a decaying noise
// tail) and an FFT convolution that plays the voice through that room.

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engines/resampler.h"

namespace vesk::test::room {

// espeak-ng's 22 050 Hz output for `text` with `voice` (at `words_per_minute`) as 48 kHz floats; empty when
// espeak-ng cannot run.
inline std::vector<float> speak(const std::string& text, const std::string& voice = "pt-br", int pitch = 50,
                                int words_per_minute = 160) {
    const std::string command = "espeak-ng -v " + voice + " -p " + std::to_string(pitch) + " -s " +
                                std::to_string(words_per_minute) + " --stdout \"" + text + "\" 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    pclose(pipe);
    if (bytes.size() <= 44) {
        return {};
    }
    std::vector<float> in;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        in.push_back(static_cast<float>(v) / 32768.0f);
    }
    auto resampler = engines::Resampler::create(22'050, 48'000);
    if (!resampler) {
        return {};
    }
    return resampler->process(in);
}

// Several sentences one after another with short pauses, scaled to `rms` over the whole: steady speech.
inline std::vector<float> speech(const std::vector<std::string>& texts, float rms, const std::string& voice,
                                 int pitch) {
    std::vector<float> out;
    for (const auto& t : texts) {
        const auto s = speak(t, voice, pitch);
        if (s.empty()) {
            return {};
        }
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), 4'800, 0.0f);  // 100 ms
    }
    double sum = 0.0;
    for (const float v : out) {
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    const double current = std::sqrt(sum / static_cast<double>(out.size()));
    const auto gain = static_cast<float>(static_cast<double>(rms) / current);
    for (float& v : out) {
        v *= gain;
    }
    return out;
}

// The far end: a Portuguese voice talking for at least `seconds`.
inline std::vector<float> far_end_speech(double seconds, float rms = 0.08f) {
    static const std::vector<std::string> texts = {
        "Bom dia a todos, vamos começar a reunião de hoje com os números do trimestre.",
        "O prazo do projeto foi adiado para a próxima sexta-feira, então ainda temos tempo.",
        "Você pode compartilhar a tela, por favor? Eu queria ver o gráfico de vendas.",
        "Precisamos conversar com o time de suporte sobre as reclamações da semana passada.",
    };
    std::vector<float> out;
    while (static_cast<double>(out.size()) < seconds * 48'000.0) {
        auto piece = speech(texts, rms, "pt-br", 45);
        if (piece.empty()) {
            return {};
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    out.resize(static_cast<std::size_t>(seconds * 48'000.0));
    return out;
}

// The user: another voice (English, higher pitch) so the two can be told apart.
inline std::vector<float> near_end_speech(double seconds, float rms = 0.05f) {
    static const std::vector<std::string> texts = {
        "I think the report needs a few more numbers before we send it to the client.",
        "Sorry, I was on mute. Could you repeat the last part about the deadline?",
    };
    std::vector<float> out;
    while (static_cast<double>(out.size()) < seconds * 48'000.0) {
        auto piece = speech(texts, rms, "en-us", 75);
        if (piece.empty()) {
            return {};
        }
        out.insert(out.end(), piece.begin(), piece.end());
    }
    out.resize(static_cast<std::size_t>(seconds * 48'000.0));
    return out;
}

// A room: `pre_delay_ms` of nothing, a direct path, then a noise tail decaying by 60 dB over `tail_ms`;
// scaled so the echo carries `gain_db` of the played energy.
inline std::vector<float> impulse_response(double pre_delay_ms = 30.0, double tail_ms = 250.0,
                                           double gain_db = -6.0, unsigned seed = 11) {
    const auto pre = static_cast<std::size_t>(pre_delay_ms * 48.0);
    const auto tail = static_cast<std::size_t>(tail_ms * 48.0);
    std::vector<float> h(pre + tail, 0.0f);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const double tau = static_cast<double>(tail) / std::log(1000.0);  // -60 dB at the end of the tail
    h[pre] = 1.0f;
    for (std::size_t i = 1; i < tail; ++i) {
        h[pre + i] = 0.5f * noise(rng) * static_cast<float>(std::exp(-static_cast<double>(i) / tau));
    }
    double energy = 0.0;
    for (const float v : h) {
        energy += static_cast<double>(v) * static_cast<double>(v);
    }
    const auto scale = static_cast<float>(std::sqrt(std::pow(10.0, gain_db / 10.0) / energy));
    for (float& v : h) {
        v *= scale;
    }
    return h;
}

namespace detail {
inline void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(a[i], a[j]);
        }
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2.0 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse) {
        for (auto& x : a) {
            x /= static_cast<double>(n);
        }
    }
}
}  // namespace detail

// x played through h (overlap-add), as long as x.
inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
    std::size_t n = 1;
    while (n < 2 * h.size()) {
        n <<= 1;
    }
    const std::size_t block = n - h.size() + 1;
    std::vector<std::complex<double>> hf(n);
    for (std::size_t i = 0; i < h.size(); ++i) {
        hf[i] = h[i];
    }
    detail::fft(hf, false);
    std::vector<double> y(x.size() + n, 0.0);
    std::vector<std::complex<double>> buf(n);
    for (std::size_t start = 0; start < x.size(); start += block) {
        std::fill(buf.begin(), buf.end(), std::complex<double>(0.0, 0.0));
        for (std::size_t i = 0; i < block && start + i < x.size(); ++i) {
            buf[i] = x[start + i];
        }
        detail::fft(buf, false);
        for (std::size_t i = 0; i < n; ++i) {
            buf[i] *= hf[i];
        }
        detail::fft(buf, true);
        for (std::size_t i = 0; i < n; ++i) {
            y[start + i] += buf[i].real();
        }
    }
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = static_cast<float>(y[i]);
    }
    return out;
}

// A faint room hiss for the microphone, so it is never digital silence.
inline std::vector<float> hiss(std::size_t samples, float rms = 0.0005f, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, rms);
    std::vector<float> out(samples);
    for (float& v : out) {
        v = noise(rng);
    }
    return out;
}

}  // namespace vesk::test::room
