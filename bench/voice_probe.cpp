// The measuring end of scripts/bench-load: speaks a recording into "Test Microphone Feed" and records, in
// one process and on one time base, what the test microphone picked up and what came out of "CABLE-A
// Output". Two separate recorders start at different moments on a busy machine, which shows up as delay.
//
//   bench_voice_probe <speech.raw> <spoken.raw> <heard.raw> [<seconds after the speech>]
//
// Every file is raw 16-bit little-endian mono PCM at 48 kHz.
//
// Needs the private sound server: scripts/sound-server start && eval "$(scripts/sound-server env)".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/playout_policy.h"
#include "common/files.h"
#include "engines/pcm.h"

namespace {

using namespace std::chrono_literals;

// Raw 16-bit little-endian mono PCM at 48 kHz, the services' own format: the script converts the WAV
// files with sox, so this program needs no file format of its own.
std::vector<float> read_pcm(const std::string& path) {
    const auto bytes = vesk::files::read(path);
    if (!bytes) {
        return {};
    }
    return vesk::engines::pcm16_to_float(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

bool write_pcm(const std::string& path, const std::vector<float>& samples) {
    const auto bytes = vesk::engines::float_to_pcm16(samples);
    return vesk::files::write(path,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        .has_value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "uso: bench_voice_probe <fala.raw> <falado.raw> <ouvido.raw> [segundos depois]\n");
        return 2;
    }
    const auto speech = read_pcm(argv[1]);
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
    if (!write_pcm(argv[2], spoken) || !write_pcm(argv[3], heard)) {
        std::fprintf(stderr, "bench_voice_probe: could not write the recordings\n");
        return 1;
    }
    return 0;
}
