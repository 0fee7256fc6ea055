/*
 * Pumps one connection into the session's queue: it reads, parses and forwards until a read fails
 * or the queue closes. The next read starts only after the previous item's send has completed, so
 * a full queue holds back reading.
 */
#include "engines/openai/openai_service_reader.h"

#include "engines/service_message.h"
#include "engines/ws_connection.h"

namespace vesk::engines {

asio::awaitable<void> read_openai_frames(std::shared_ptr<WsConnection> connection,
                                         Sender<OpenAiServiceFrame> out) {
    for (;;) {
        auto received = co_await connection->read();
        if (!received) {
            OpenAiServiceFrame end;
            // How the connection ended is asked only after a read has failed; an ending other than
            // a close frame or a drop counts as a failure and carries the last error text.
            switch (connection->read_end()) {
                case WsConnection::ReadEnd::CloseFrame:
                    end = OpenAiServiceFrame(OpenAiServiceFrame::Kind::CloseFrame, {},
                                             connection->close_reason());
                    break;
                case WsConnection::ReadEnd::Dropped:
                    end = OpenAiServiceFrame(OpenAiServiceFrame::Kind::Dropped, {}, {});
                    break;
                default:
                    end = OpenAiServiceFrame(OpenAiServiceFrame::Kind::Failed, {}, connection->last_error());
                    break;
            }
            co_await out.send(std::move(end));
            co_return;
        }
        auto message = read_service_message(*received);
        if (!message) {
            continue;
        }
        OpenAiServiceFrame item(OpenAiServiceFrame::Kind::Message, std::move(*message), {});
        if (!co_await out.send(std::move(item))) {
            co_return;
        }
    }
}

}  // namespace vesk::engines
