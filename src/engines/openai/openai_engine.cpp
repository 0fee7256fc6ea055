/*
 * Opens translation sessions: the settings are checked, a connection is opened and configured, and
 * a detached task then runs the session. The caller and that task talk through two queues, one
 * carrying audio in and one carrying events out. Failures before the task starts come back as the
 * result of open; later ones arrive as events.
 */
#include "engines/openai/openai_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "engines/openai/openai_messages.h"
#include "engines/openai/openai_opening.h"
#include "engines/openai/openai_session_task.h"
#include "engines/service_connection.h"

namespace vesk::engines {

std::expected<std::shared_ptr<OpenAiEngine>, EngineError> OpenAiEngine::from_environment() {
    auto settings = OpenAiSettings::from_environment();
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    return std::make_shared<OpenAiEngine>(std::move(*settings));
}

asio::awaitable<OpenResult> OpenAiEngine::open(std::string target_language) const {
    const auto ex = co_await asio::this_coro::executor;
    // A reference into this engine, so the engine must outlive the wait for the connection below;
    // the session task later gets its own copy of the settings.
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
    options.liveness = settings_.liveness;
    auto opened = co_await ServiceConnection::open(
        std::move(options), settings_.connect_timeout,
        handshake_of<OpenAiOpening>(
            openai_messages::session_update(target_language, settings_.input_transcription), key));
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }

    // Each side keeps one end of each queue: when the caller drops `audio_tx` the session sees the
    // input end, and when it drops `events_rx` the session stops.
    auto [audio_tx, audio_rx] = make_queue<AudioChunk>(kSessionAudioCapacity);
    auto [events_tx, events_rx] = make_queue<EngineEvent>(kSessionEventCapacity);
    // One strand per session: its helper tasks and their cancellation never run at the same time.
    asio::co_spawn(
        asio::make_strand(ex),
        run_openai_session(std::move(*opened), std::move(audio_rx), std::move(events_tx), settings_),
        asio::detached);
    EngineSession session{std::move(audio_tx), std::move(events_rx)};
    co_return session;
}

}  // namespace vesk::engines
