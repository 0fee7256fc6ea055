#pragma once

#include <memory>

#include "engines/engine.h"
#include "engines/openai/openai_settings.h"
#include "engines/service_connection.h"

namespace vesk::engines {

// The task of one open session, to be started on a strand of its own: starts the writer on the
// connection, then turns caller audio, keep-alive ticks, service frames (from the connection's reader) and
// the close deadline into frames and events (OpenAiSessionCore) until the session ends; then closes the
// writer's queue, lets the writer close the socket and ends `events`.
asio::awaitable<void> run_openai_session(ServiceConnection connection, Receiver<AudioChunk> audio,
                                         Sender<EngineEvent> events, OpenAiSettings settings);

}  // namespace vesk::engines
