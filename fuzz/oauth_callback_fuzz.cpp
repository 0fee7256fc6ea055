// Arbitrary bytes as the first line a browser sends to the sign-in listener: the verdict must be
// consistent (a success carries a code and only comes with the expected state), and the answer well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/auth/oauth_callback.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto verdict = vesk::app::judge_callback(line, "st-_A1");
    using Kind = vesk::app::CallbackVerdict::Kind;
    if (verdict.kind == Kind::Success && (verdict.code.empty() || line.find("state=") == std::string_view::npos)) {
        std::abort();
    }
    if (verdict.kind != Kind::Success && verdict.error_text().empty()) {
        std::abort();
    }
    if (!vesk::text::is_valid_utf8(vesk::app::form_decode(line))) {
        std::abort();
    }
    const std::string answer = vesk::app::callback_answer(verdict);
    if (!answer.starts_with("HTTP/1.1 ")) {
        std::abort();
    }
    return 0;
}
