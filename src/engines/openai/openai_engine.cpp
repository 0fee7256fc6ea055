#include "engines/openai/openai_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engines/mask_secret.h"
#include "engines/openai/openai_messages.h"
#include "engines/openai/openai_opening.h"
#include "engines/openai/openai_service_reader.h"
#include "engines/openai/openai_session_task.h"
#include "engines/ws_connection.h"

namespace vesk::engines {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> close_quietly(std::shared_ptr<WsConnection> connection) {
    co_await connection->close();
}

// Closes a connection that did not become a session, also when the caller abandons the open.
class AbandonGuard {
  public:
    AbandonGuard(asio::any_io_executor ex, std::shared_ptr<WsConnection> connection)
        : ex_(std::move(ex)), connection_(std::move(connection)) {}
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    ~AbandonGuard() {
        if (connection_) {
            asio::co_spawn(ex_, close_quietly(std::move(connection_)), asio::detached);
        }
    }
    void release() { connection_.reset(); }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<WsConnection> connection_;
};

}  // namespace

std::expected<std::shared_ptr<OpenAiEngine>, EngineError> OpenAiEngine::from_environment() {
    auto settings = OpenAiSettings::from_environment();
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    return std::make_shared<OpenAiEngine>(std::move(*settings));
}

asio::awaitable<OpenResult> OpenAiEngine::open(std::string target_language) const {
    const auto ex = co_await asio::this_coro::executor;
    const std::string& key = settings_.api_key;

    if (!parse_ws_url(settings_.url)) {
        co_return std::unexpected(OpenAiOpening::on_failure("endereço inválido: " + settings_.url, key));
    }
    auto bearer = openai_bearer(key);
    if (!bearer) {
        co_return std::unexpected(std::move(bearer.error()));
    }

    WsConnectOptions options;
    options.url = settings_.url;
    options.headers = {{"Authorization", std::move(*bearer)}, {"OpenAI-Safety-Identifier", "vesk"}};
    options.timeout = settings_.connect_timeout;
    options.liveness = settings_.liveness;
    const auto connect_started = Clock::now();
    auto connected = co_await WsConnection::connect(std::move(options));
    if (!connected) {
        // The helper stops at the deadline; a failure that late is the deadline's doing.
        if (Clock::now() - connect_started >= settings_.connect_timeout) {
            co_return std::unexpected(EngineError::timed_out());
        }
        co_return std::unexpected(OpenAiOpening::on_failure(connected.error(), key));
    }
    std::shared_ptr<WsConnection> connection = std::move(*connected);
    AbandonGuard guard(ex, connection);

    std::string configuration =
        openai_messages::session_update(target_language, settings_.input_transcription);
    if (!co_await connection->send_text(std::move(configuration))) {
        co_return std::unexpected(OpenAiOpening::on_failure(connection->last_error(), key));
    }

    auto [frames_tx, frames_rx] = make_queue<OpenAiServiceFrame>(kOpenAiReaderCapacity);
    asio::co_spawn(ex, read_openai_frames(connection, std::move(frames_tx)), asio::detached);

    // Other messages (the creation notice, garbage) do not restart this wait.
    asio::steady_timer deadline(ex, Clock::now() + settings_.connect_timeout);
    for (bool ready = false; !ready;) {
        auto next = co_await (frames_rx.receive() || deadline.async_wait(asio::use_awaitable));
        if (next.index() == 1) {
            co_return std::unexpected(EngineError::timed_out());
        }
        auto& frame = std::get<0>(next);
        if (!frame) {
            co_return std::unexpected(OpenAiOpening::on_connection_end());
        }
        switch (frame->kind) {
            case OpenAiServiceFrame::Kind::Message: {
                auto verdict = OpenAiOpening::on_message(frame->message, key);
                if (verdict.step == OpenAiOpening::Step::Failed) {
                    co_return std::unexpected(std::move(verdict.error));
                }
                ready = verdict.step == OpenAiOpening::Step::Ready;
                break;
            }
            case OpenAiServiceFrame::Kind::CloseFrame:
                co_return std::unexpected(OpenAiOpening::on_close_frame(frame->text, key));
            case OpenAiServiceFrame::Kind::Dropped:
                co_return std::unexpected(OpenAiOpening::on_connection_end());
            case OpenAiServiceFrame::Kind::Failed:
                co_return std::unexpected(OpenAiOpening::on_failure(frame->text, key));
        }
    }

    auto [audio_tx, audio_rx] = make_queue<AudioChunk>(kSessionAudioCapacity);
    auto [events_tx, events_rx] = make_queue<EngineEvent>(kSessionEventCapacity);
    guard.release();
    // One strand per session: its helper tasks and their cancellation never run at the same time.
    asio::co_spawn(asio::make_strand(ex),
                   run_openai_session(std::move(connection), std::move(frames_rx), std::move(audio_rx),
                                      std::move(events_tx), settings_),
                   asio::detached);
    EngineSession session{std::move(audio_tx), std::move(events_rx)};
    co_return session;
}

}  // namespace vesk::engines
