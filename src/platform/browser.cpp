/*
 * Vets a URL by plain byte checks, without parsing host or path, and returns false at the first
 * failed one.
 */
#include "platform/browser.h"

namespace vesk::platform {

bool is_web_url(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return url.size() > colon + 3;
}
}  // namespace vesk::platform
