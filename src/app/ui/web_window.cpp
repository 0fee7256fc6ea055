/*
 * Opens a page window through the given factory, stamping its signals with the opening's number
 * and reducing errors to text.
 */
#include "app/ui/web_window.h"

namespace vesk::app {

std::expected<std::unique_ptr<WebWindow>, std::string> open_page_window(
    const WebWindowFactory& open, WebWindowSpec spec, std::function<void(PageSignal)> post,
    std::uint64_t opening, std::string (*web_view_error)(std::string_view detail)) {
    spec.post = [post = std::move(post), opening](PageSignal signal) {
        // Overwrites whatever number the window put there, so the receiver can tell signals of
        // different openings apart.
        signal.window = opening;
        post(std::move(signal));
    };
    // An empty factory is a normal case, reported as having no desktop.
    if (!open) {
        return std::unexpected(std::string("não há janelas sem área de trabalho"));
    }
    auto opened = open(std::move(spec));
    if (!opened) {
        return std::unexpected(opened.error().stage == WebWindowError::Stage::WebView
                                   ? web_view_error(opened.error().text)
                                   : opened.error().text);
    }
    return std::move(*opened);
}

}  // namespace vesk::app
