// Arbitrary service frames, one per line, through the setup wait and the running session, with the
// connection ends, the input's end and the switch-over mixed in. Reading them must never crash, nothing
// may follow the last event, and no text that leaves the session may hold the key (the fuzzer is free to
// put the key itself into errors and close reasons).
//
// Line forms: "@<generation> <frame>" tags a frame with a connection; "close <reason>", "switched",
// "switch-failed <text>", "end", "chunk" and "timer" drive the session; anything else is a frame of
// connection 0 (JSON or not).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engines/gemini/gemini_messages.h"
#include "engines/gemini/gemini_session_core.h"
#include "engines/gemini/gemini_setup.h"
#include "leaks_key.h"

namespace {

using namespace vesk::engines;

constexpr std::string_view kKey = "AIzaFUZZKEY-12345678";

class NullPort final : public GeminiConnectionPort {
  public:
    SendResult queue(std::string /*message*/, FrameUse /*use*/,
                     std::chrono::steady_clock::time_point) override {
        return SendResult::Sent;
    }
    std::uint64_t take_stale() override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    GeminiSettings settings;
    settings.api_key = std::string(kKey);
    auto now = std::chrono::steady_clock::now();
    GeminiSessionCore core(settings, "en-US", std::make_unique<NullPort>(), now);

    bool ended = false;
    std::size_t pos = 0;
    while (pos <= input.size()) {
        const std::size_t stop = std::min(input.find('\n', pos), input.size());
        std::string_view line = input.substr(pos, stop - pos);
        pos = stop + 1;
        now += std::chrono::milliseconds(700);

        std::uint64_t generation = 0;
        if (line.starts_with('@') && line.size() >= 3) {
            generation = static_cast<std::uint64_t>(line[1] - '0') % 4;
            line.remove_prefix(3);
        }
        GeminiInbound item;
        item.generation = generation;
        if (line.starts_with("close ")) {
            item.close_reason = std::string(line.substr(6));
            // The same reason ending a setup becomes the open's error.
            if (GeminiSetup::on_close_frame(item.close_reason, kKey).detail.find(kKey) != std::string::npos) {
                std::abort();
            }
            core.on_inbound(item, now);
        } else if (line == "switched") {
            core.on_reconnected(std::make_unique<NullPort>(), now);
        } else if (line.starts_with("switch-failed ")) {
            core.on_reconnected(std::unexpected(EngineError::connect_failed(std::string(line.substr(14)))),
                                now);
        } else if (line == "end") {
            core.on_input_end(now);
        } else if (line == "chunk") {
            core.on_chunk(std::vector<float>(960, 0.25f), now);
        } else if (line == "timer") {
            core.on_timer(now + std::chrono::seconds(20));
        } else {
            (void)gemini_part_rate(line);
            auto message = nlohmann::json::parse(line, nullptr, false);
            if (message.is_discarded()) {
                continue;
            }
            const auto verdict = GeminiSetup::on_message(message, kKey);
            if (verdict.error.detail.find(kKey) != std::string::npos) {
                std::abort();
            }
            (void)gemini_usage(message);
            item.message = std::move(message);
            core.on_inbound(item, now);
        }
        (void)core.take_reconnect();
        for (const auto& event : core.take_events()) {
            if (ended || leaks_key(event, kKey)) {
                std::abort();
            }
            ended = event.is_final();
        }
        if (ended != core.finished()) {
            std::abort();
        }
    }
    return 0;
}
