/*
 * Adapts platform web views to the WebWindow interface: the factory turns a window spec into
 * platform options, opens the window and wraps it, while page messages, close requests and page
 * failures travel back as PageSignals through the spec's post function.
 */
#include "app/ui/desktop_web_window.h"

#include "app/ui/web_assets.h"
#include "platform/web_view_window.h"

namespace vesk::app {

namespace {

// Owns the platform window, so destroying the wrapper destroys the window too.
class DesktopWebWindow : public WebWindow {
  public:
    explicit DesktopWebWindow(std::unique_ptr<platform::WebViewWindow> window) : window_(std::move(window)) {}

    void run_script(const std::string& script) override { window_->run_script(script); }
    void present() override { window_->present(); }
    void start_drag() override { window_->start_drag(); }

  private:
    std::unique_ptr<platform::WebViewWindow> window_;
};

}  // namespace

WebWindowFactory desktop_web_window_factory() {
    return web_window_factory(&platform::WebViewWindow::open);
}

WebWindowFactory web_window_factory(WebViewOpener open) {
    return [open = std::move(open)](
               WebWindowSpec spec) -> std::expected<std::unique_ptr<WebWindow>, WebWindowError> {
        // Taken out before the spec is moved from below; each of the three callbacks then keeps
        // its own copy.
        auto post = std::move(spec.post);
        platform::WebViewWindowOptions o;
        // Assigns only the layout base of the options, leaving the icon and callbacks to be filled
        // in next.
        static_cast<platform::PageWindowLayout&>(o) = std::move(spec);
        o.icon_rgba = web_assets::window_icon_rgba();
        o.icon_size = web_assets::kIconSize;
        o.on_message = [post](std::string text) { post({PageSignal::Kind::Message, std::move(text), 0}); };
        o.on_close_request = [post] { post({PageSignal::Kind::CloseRequest, {}, 0}); };
        o.on_web_process_gone = [post](std::string why) {
            post({PageSignal::Kind::PageFailed, std::move(why), 0});
        };
        auto opened = open(std::move(o));
        if (!opened) {
            // The web_view flag becomes the stage, which callers use to choose the error text.
            return std::unexpected(WebWindowError{
                opened.error().web_view ? WebWindowError::Stage::WebView : WebWindowError::Stage::Window,
                std::move(opened.error().text)});
        }
        return std::make_unique<DesktopWebWindow>(std::move(*opened));
    };
}

}  // namespace vesk::app
