// The measuring end of scripts/bench-load: speaks a recording into "Test Microphone Feed" and records, in
// one process and on one time base, what the test microphone picked up and what came out of "CABLE-A
// Output". Two separate recorders start at different moments on a busy machine, which shows up as delay.
//
//   bench_voice_probe <speech.wav> <spoken.wav> <heard.wav> [<seconds after the speech>]
//
// Needs the private sound server: scripts/sound-server start && eval "$(scripts/sound-server env)".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/playout_policy.h"

namespace {

using namespace std::chrono_literals;

// 16-bit mono WAV at 48 kHz: the speech the script makes with sox.
std::vector<float> read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

void put32(std::ofstream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

void write_wav(const std::string& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(out, 36 + data);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put32(out, 1u | (1u << 16));  // PCM, mono
    put32(out, 48'000);
    put32(out, 96'000);
    put32(out, 2u | (16u << 16));  // block align, bits
    out.write("data", 4);
    put32(out, data);
    for (const float s : samples) {
        const float clamped = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
        const auto v = static_cast<std::int16_t>(clamped * 32767.0f);
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>((v >> 8) & 0xFF));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "uso: bench_voice_probe <fala.wav> <falado.wav> <ouvido.wav> [segundos depois]\n");
        return 2;
    }
    const auto speech = read_wav(argv[1]);
    const double tail_s = argc > 4 ? std::atof(argv[4]) : 3.0;
    if (speech.empty()) {
        std::fprintf(stderr, "bench_voice_probe: %s has no audio\n", argv[1]);
        return 1;
    }
    auto backend = vesk::audio::make_system_backend();
    auto mouth = backend->open_playback("Test Microphone Feed", {.buffer = 40ms, .fill_target = 20ms});
    auto microphone = backend->open_capture("Test Microphone", {.buffer = 40ms, .fill_target = 20ms});
    auto cable = backend->open_capture("CABLE-A Output", {.buffer = 40ms, .fill_target = 20ms});
    if (!mouth || !microphone || !cable) {
        std::fprintf(stderr, "bench_voice_probe: the test devices did not open\n");
        return 1;
    }
    (*mouth)->set_policy(vesk::audio::PlayoutPolicy::pass_through());
    std::this_thread::sleep_for(1s);  // every stream attached and running
    std::vector<float> spoken;
    std::vector<float> heard;
    (void)(*microphone)->read(spoken, 0ms);
    (void)(*cable)->read(heard, 0ms);
    spoken.clear();
    heard.clear();
    // Paced by the clock, not by sleeps, so a late wake-up writes more instead of falling behind.
    const auto start = std::chrono::steady_clock::now();
    std::size_t written = 0;
    const auto total = speech.size() + static_cast<std::size_t>(tail_s * 48'000);
    while (spoken.size() < total) {
        const auto due = static_cast<std::size_t>(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 48'000 + 960);
        if (written < speech.size() && due > written) {
            const std::size_t n = std::min(due, speech.size()) - written;
            (void)(*mouth)->write(std::span<const float>(speech.data() + written, n));
            written += n;
        }
        std::this_thread::sleep_for(10ms);
        (void)(*microphone)->read(spoken, 0ms);
        (void)(*cable)->read(heard, 0ms);
    }
    write_wav(argv[2], spoken);
    write_wav(argv[3], heard);
    return 0;
}
