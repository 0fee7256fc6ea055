#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vesk::platform {

// Whether a URL may be handed to the desktop's opener: only http and https (case-insensitive scheme), with
// no control characters. Anything else (file:, javascript:, a program's own scheme) could start programs
// or open local files.
bool is_web_url(std::string_view url);

// Opens a web page in the user's browser through the desktop's opener (`xdg-open` on Linux). A URL that is
// not http or https is refused without starting anything; the error is the text for the log.
std::expected<void, std::string> open_in_browser(const std::string& url);

}  // namespace vesk::platform
