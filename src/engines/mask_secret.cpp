/*
 * Masks an API key by literal text search in two passes: first the "key=" form for keys sent in
 * the URL, then the bare key if it is long enough.
 */
#include "engines/mask_secret.h"

namespace vesk::engines {
namespace {

// `from` must not be empty: an empty match at `pos` would never move the scan forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
}

}  // namespace

std::string mask_secret(std::string_view text, std::string_view key, KeyPlacement placement) {
    std::string out(text);
    if (placement == KeyPlacement::UrlQuery && !key.empty()) {
        out = replace_all(out, std::string("key=").append(key), "key=***");
    }
    if (key.size() >= 8) {
        out = replace_all(out, key, "***");
    }
    return out;
}

}  // namespace vesk::engines
