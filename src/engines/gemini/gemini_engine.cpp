/*
 * Opens a session in three steps: check the key, connect, then start the session task on its own
 * strand. The caller gets the far ends of the two queues that the task reads and writes. A failed
 * check or connection returns before any queue or task exists.
 */
#include "engines/gemini/gemini_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "engines/gemini/gemini_session_task.h"
#include "engines/gemini/gemini_setup.h"

namespace vesk::engines {

asio::awaitable<OpenResult> GeminiEngine::open(std::string target_language) const {
    if (!GeminiSetup::key_fits_header(settings_.api_key)) {
        co_return std::unexpected(EngineError::missing_config("GEMINI_API_KEY inválida"));
    }
    // The language is copied here because the session task below takes the original; nullopt asks
    // for a fresh service session, with nothing to resume.
    auto connected = co_await connector_->connect(settings_, target_language, std::nullopt);
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    const auto ex = co_await asio::this_coro::executor;
    auto [audio_tx, audio_rx] = make_queue<AudioChunk>(kSessionAudioCapacity);
    auto [events_tx, events_rx] = make_queue<EngineEvent>(kSessionEventCapacity);
    // One strand per session: the core is only ever touched by one thread at a time.
    asio::co_spawn(asio::make_strand(ex),
                   run_gemini_session(settings_, std::move(target_language), connector_,
                                      std::move(*connected), std::move(audio_rx), std::move(events_tx)),
                   asio::detached);
    EngineSession session{std::move(audio_tx), std::move(events_rx)};
    co_return session;
}

}  // namespace vesk::engines
