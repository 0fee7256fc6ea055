#pragma once

#include <memory>
#include <string>

#include "engines/engine.h"
#include "engines/gemini/gemini_connector.h"
#include "engines/gemini/gemini_settings.h"

namespace vesk::engines {

// The session task of an open Gemini session: carries the caller's audio to the current connection,
// turns service messages into events, keeps the session alive, switches connections on goAway and ends
// with Closed or Error. `first` is the connection `open` set up.
asio::awaitable<void> run_gemini_session(GeminiSettings settings, std::string target_language,
                                         std::shared_ptr<const GeminiConnector> connector,
                                         std::unique_ptr<GeminiLiveConnection> first,
                                         Receiver<AudioChunk> audio, Sender<EngineEvent> events);

}  // namespace vesk::engines
