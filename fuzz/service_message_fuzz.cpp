// Reading a service message from a WebSocket frame: the first byte picks the frame kind, the rest is the
// payload. Never crashes; whatever is read is a JSON object whose members can be looked up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engines/service_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    using Kind = vesk::engines::WsMessage::Kind;
    const Kind kinds[] = {Kind::Text, Kind::Binary, Kind::Ping, Kind::Pong, Kind::Other};
    const vesk::engines::WsMessage message(kinds[data[0] % 5],
                                           std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    const auto read = vesk::engines::read_service_message(message);
    if (read) {
        if (!read->is_object()) {
            std::abort();
        }
        const auto& type = vesk::engines::member(*read, "type");
        (void)vesk::engines::member(*read, "missing");
        if (type.is_string()) {
            (void)type.get<std::string>();
        }
        // Re-serialising must cope with any text the parser accepted.
        (void)read->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
