/*
 * Puts two kinds of captions window behind one interface, so the caller need not know which one it
 * has. open_captions_view() picks the kind, and the opener for that kind fills in the window's
 * options and wraps the result in a view that owns it. Both kinds share the title, size and
 * placement and report messages and close requests through `post`. State goes the other way: as a
 * script for the page, or as a plain content record for the native window.
 */
#include "app/captions/captions_view.h"

#include <fmt/format.h>

namespace vesk::app {

namespace {

constexpr const char* kTitle = "Falandro — Legendas";

class PageCaptionsView : public CaptionsView {
  public:
    explicit PageCaptionsView(std::unique_ptr<WebWindow> window) : window_(std::move(window)) {}

    // Sends the whole state as a script on each call, so the page needs no earlier update to be
    // right.
    void show(const CaptionsState& state) override { window_->run_script(state.update_script()); }
    void present() override { window_->present(); }
    void start_drag() override { window_->start_drag(); }
    std::optional<std::string> share_warning() const override {
#if defined(_WIN32)
        return std::nullopt;
#else
        // X11 and Wayland have no way to keep one window out of a screen share.
        return std::string(
            "as legendas aparecem quando você compartilha a tela (o sistema não deixa esconder uma janela "
            "da captura)");
#endif
    }

  private:
    std::unique_ptr<WebWindow> window_;
};

class NativeCaptionsView : public CaptionsView {
  public:
    explicit NativeCaptionsView(std::unique_ptr<platform::CaptionsWindow> window)
        : window_(std::move(window)) {}

    void show(const CaptionsState& state) override { window_->show(captions_content(state)); }
    void present() override { window_->present(); }
    void start_drag() override { window_->start_drag(); }
    // The warning depends on what the window reports: a refusal to be hidden from capture gives a
    // text with its reason, and no refusal gives nothing.
    std::optional<std::string> share_warning() const override {
        const auto refusal = window_->capture_refusal();
        if (!refusal) {
            return std::nullopt;
        }
        return fmt::format(
            "as legendas aparecem quando você compartilha a tela (não deu para escondê-las da captura: {})",
            *refusal);
    }

  private:
    std::unique_ptr<platform::CaptionsWindow> window_;
};

std::expected<std::unique_ptr<CaptionsView>, std::string> open_page_view(const WebWindowFactory& page,
                                                                         const CaptionsLabels& labels,
                                                                         std::function<void(PageSignal)> post,
                                                                         std::uint64_t opening) {
    WebWindowSpec spec;
    spec.title = kTitle;
    spec.width = CaptionsGeometry::kWidth;
    spec.height = CaptionsGeometry::kHeight;
    spec.min_width = CaptionsGeometry::kMinWidth;
    spec.min_height = CaptionsGeometry::kMinHeight;
    spec.decorated = false;
    spec.keep_above = true;
    // The function itself is handed over, not a position, because the monitor's area is not known
    // here.
    spec.place = captions_position;
    spec.html = captions_page_html();
    spec.init_script = captions_init_script(labels);
    // captions_web_view_error goes along so that a failure to open is worded as a captions
    // problem.
    auto opened = open_page_window(page, std::move(spec), std::move(post), opening, captions_web_view_error);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return std::make_unique<PageCaptionsView>(std::move(*opened));
}

std::expected<std::unique_ptr<CaptionsView>, std::string> open_native_view(
    const platform::CaptionsWindowOpener& native, const CaptionsLabels& labels,
    std::function<void(PageSignal)> post, std::uint64_t opening) {
    platform::CaptionsWindowOptions o;
    o.title = kTitle;
    o.mine_label = labels.mine;
    o.theirs_label = labels.theirs;
    o.width = CaptionsGeometry::kWidth;
    o.height = CaptionsGeometry::kHeight;
    o.place = captions_position;
    // Both callbacks hold their own copy of `post` and of the number, because they are called
    // after this function has returned. The number lets the receiver tell this window's signals
    // from an earlier one's.
    o.on_message = [post, opening](std::string text) {
        post({PageSignal::Kind::Message, std::move(text), opening});
    };
    o.on_close_request = [post, opening] { post({PageSignal::Kind::CloseRequest, {}, opening}); };
    auto opened = native(std::move(o));
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return std::make_unique<NativeCaptionsView>(std::move(*opened));
}

}  // namespace

std::expected<std::unique_ptr<CaptionsView>, std::string> open_captions_view(
    const CaptionsViewMakers& makers, const CaptionsLabels& labels, std::function<void(PageSignal)> post,
    std::uint64_t opening) {
    // The native opener wins whenever it is set. If it then fails, its error is returned and the
    // page is not tried.
    if (makers.native) {
        return open_native_view(makers.native, labels, std::move(post), opening);
    }
    return open_page_view(makers.page, labels, std::move(post), opening);
}

// Copies the texts and playing flags, source before translation, for both sides. The braces fill
// the fields by position, so their order must match the content record's.
platform::CaptionsContent captions_content(const CaptionsState& state) {
    platform::CaptionsContent c;
    c.mine = {state.texts(CaptionSide::Mine).source, state.texts(CaptionSide::Mine).translated,
              state.playing(CaptionSide::Mine)};
    c.theirs = {state.texts(CaptionSide::Theirs).source, state.texts(CaptionSide::Theirs).translated,
                state.playing(CaptionSide::Theirs)};
    return c;
}

}  // namespace vesk::app
