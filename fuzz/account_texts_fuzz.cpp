// Arbitrary bytes as the texts the account service and the user's files give the program: a stored
// session, a token answer, a key store, a version. Parsers must never crash, and what they accept must
// round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/auth/account_auth.h"
#include "app/auth/account_session.h"
#include "app/keys/key_store.h"
#include "app/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto session = vesk::app::parse_session(text)) {
        if (session->token.empty() || session->refresh_token.empty() ||
            vesk::app::parse_session(vesk::app::render_session(*session)) != session) {
            std::abort();
        }
    }
    if (const auto answer = vesk::app::session_from_answer(text, 1000); answer && answer->expiry <= 1000) {
        std::abort();
    }
    if (const auto keys = vesk::app::parse_keys(text)) {
        if (vesk::app::parse_keys(vesk::app::render_keys(*keys)) != keys) {
            std::abort();
        }
    }
    (void)vesk::app::parse_version(text);
    (void)vesk::app::update_target("/u", text);
    return 0;
}
