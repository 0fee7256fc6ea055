// A stand-in call program for the routing tests: one process that opens playback and recording streams
// when told, like a call program does when a call starts. It opens a stream for every file named
// "play-<anything>" or "rec-<anything>" that appears in the folder it is given, keeps them open, and ends
// when a file "quit" appears (or on a signal).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "uso: fake-call-app <pasta de comandos>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    std::set<std::string> opened;
    std::vector<pa_simple*> streams;
    for (;;) {
        std::error_code ec;
        if (std::filesystem::exists(folder / "quit", ec)) {
            break;
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            const bool play = name.starts_with("play-");
            if ((!play && !name.starts_with("rec-")) || opened.contains(name)) {
                continue;
            }
            opened.insert(name);
            int error = 0;
            pa_simple* s = pa_simple_new(nullptr, "Fake Call", play ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD,
                                         nullptr, name.c_str(), &spec, nullptr, nullptr, &error);
            if (s == nullptr) {
                std::fprintf(stderr, "fake-call-app: %s: %s\n", name.c_str(), pa_strerror(error));
                return 1;
            }
            streams.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pa_simple* s : streams) {
        pa_simple_free(s);
    }
    return 0;
}
