// Arbitrary service frames, one per line, through the opening wait and the running session: reading them must
// never crash, nothing may follow the last event, and no text that leaves the session may hold the key
// (the fuzzer is free to put the key itself into error messages and close reasons).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engines/openai/openai_opening.h"
#include "engines/openai/openai_session_core.h"
#include "engines/service_message.h"
#include "leaks_key.h"

namespace {

constexpr std::string_view kKey = "sk-FUZZKEY-12345678";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk::engines;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    OpenAiFrameOutlet outlet;
    outlet.queue = [](std::string, bool) { return SendResult::Sent; };
    outlet.take_stale = [] { return std::uint64_t{0}; };
    const auto t0 = OpenAiSessionCore::Clock::now();
    OpenAiSessionCore core(std::string(kKey), std::chrono::seconds(15), std::chrono::seconds(5),
                           std::move(outlet), t0);

    bool finished = false;
    bool binary = false;
    std::size_t pos = 0;
    while (pos <= input.size()) {
        const std::size_t end = std::min(input.find('\n', pos), input.size());
        const std::string_view frame = input.substr(pos, end - pos);
        pos = end + 1;
        // Read the way the connection's reader reads, text and binary frames in turn. What is not a JSON
        // object is skipped by the reader; here it stands for the other things that can happen.
        const WsMessage ws_frame(binary ? WsMessage::Kind::Binary : WsMessage::Kind::Text,
                                 std::string(frame));
        binary = !binary;
        const auto message = read_service_message(ws_frame);
        if (message) {
            const auto verdict = OpenAiOpening::on_message(*message, kKey);
            if (verdict.error.detail.find(kKey) != std::string::npos) {
                std::abort();
            }
        }
        const auto events = !message ? (frame.starts_with("close:") ? core.on_close_frame(frame.substr(6))
                                                                    : core.on_input_end(t0))
                                     : core.on_message(*message);
        for (const auto& event : events) {
            if (finished || leaks_key(event, kKey)) {
                std::abort();
            }
            if (const auto* audio = event.get_if<EngineEvent::Audio>();
                audio != nullptr && audio->samples.empty()) {
                std::abort();
            }
            finished = event.is_final();
        }
        if (finished != core.finished()) {
            std::abort();
        }
    }
    return 0;
}
