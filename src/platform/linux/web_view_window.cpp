/*
 * Shows one HTML page, held in memory, in a GTK window through WebKitGTK and links it to the
 * program. open() builds the window, the message channel and the view, then starts the load. Page
 * messages reach options.on_message, and run_script() sends scripts the other way, queued until
 * the page has loaded. The signal handlers share the Impl as their data, so it disconnects them
 * before it goes. A close request is only passed on; the owner decides when to destroy the window.
 */
#include "platform/web_view_window.h"

#include "platform/linux/wayland_overlay.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <string>
#include <vector>

namespace vesk::platform {

namespace {

// The page's message channel: window.ipc.postMessage(text) hands the text to the "ipc" handler.
constexpr const char* kIpcScript =
    "window.ipc = Object.freeze({ postMessage: function (message) {"
    " window.webkit.messageHandlers.ipc.postMessage(String(message)); } });";

// The page is loaded from memory under this address; nothing else may be navigated to.
constexpr const char* kPageUri = "about:blank";

// The web processes run in WebKit's bubblewrap sandbox; WebKit's documented switch turns it off where
// bubblewrap cannot run (some containers, root in CI).
void enable_sandbox_once() {
    // The static local makes this run once per process. It must come before the first web view,
    // since WebKit takes the sandbox setting only before a web process starts.
    static const bool done = [] {
        webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
        return true;
    }();
    (void)done;
}

}  // namespace

// The signal handlers hold this object's address, so it stays in one place on the heap while the
// unique_ptr moves from open() into the WebViewWindow.
struct WebViewWindow::Impl {
    WebViewWindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Set at the first finished load and never cleared. It ends the queueing of scripts and closes
    // the navigation policy.
    bool loaded = false;
    std::deque<std::string> pending;  // scripts waiting for the page
    // The page's last left-button press, where a drag starts from.
    bool above_refused = false;
    gint press_button = 0;
    gint press_x = 0;
    gint press_y = 0;
    guint32 press_time = 0;
    std::vector<gulong> content_handlers;

    // Must cope with a half-built object, because the error returns in open() drop it too: what
    // was not yet created is null. Handlers are disconnected before the widgets are destroyed, so
    // teardown cannot call back into this object.
    ~Impl() {
        for (gulong id : content_handlers) {
            g_signal_handler_disconnect(content, id);
        }
        if (content != nullptr) {
            webkit_user_content_manager_unregister_script_message_handler(content, "ipc");
            g_object_unref(content);
        }
        if (window != nullptr) {
            g_signal_handlers_disconnect_by_data(window, this);
            if (view != nullptr) {
                g_signal_handlers_disconnect_by_data(view, this);
            }
            // The view is a child of the window and is destroyed with it.
            gtk_widget_destroy(window);
        }
    }

    // Runs asynchronously in the page. No callback is given, so the script's result and any error
    // are dropped.
    void evaluate(const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The window.ipc wrapper turns everything into a string, but the page can also post other
        // types straight to the WebKit handler; those are ignored.
        if (!jsc_value_is_string(value)) {
            return;
        }
        gchar* text = jsc_value_to_string(value);
        std::string message = text != nullptr ? text : "";
        g_free(text);
        // The limit counts UTF-8 bytes, not characters, and a longer message is dropped whole
        // rather than cut.
        if (message.size() > kMaxPageMessageBytes) {
            return;
        }
        if (self->options.on_message) {
            self->options.on_message(std::move(message));
        }
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event != WEBKIT_LOAD_FINISHED || self->loaded) {
            return;
        }
        // Set before the queue is emptied, so new scripts go straight to the page. The waiting
        // ones are sent in the order they were given.
        self->loaded = true;
        while (!self->pending.empty()) {
            self->evaluate(self->pending.front());
            self->pending.pop_front();
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            // Only the page itself: links go to the browser through the program, never inside the window.
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const gchar* uri = webkit_uri_request_get_uri(request);
            // The page's address passes only until the first load finishes. After that even
            // about:blank is refused, and so is a request with no address.
            if (!self->loaded && uri != nullptr && g_strcmp0(uri, kPageUri) == 0) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // Covers window.open and links that ask for a new window. TRUE says the decision was taken
        // here; the FALSE below leaves the remaining kinds to WebKit.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        // TRUE marks the event as handled, which keeps WebKit's menu from showing.
        return TRUE;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The page is not reloaded here; the callback only learns the reason, and what follows is
        // up to the owner.
        if (!self->options.on_web_process_gone) {
            return;
        }
        switch (reason) {
            case WEBKIT_WEB_PROCESS_CRASHED:
                self->options.on_web_process_gone("o processo da página parou");
                break;
            case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
                self->options.on_web_process_gone("o processo da página passou do limite de memória");
                break;
            default:
                self->options.on_web_process_gone("o processo da página foi encerrado");
                break;
        }
    }

    // start_drag() runs after this event is gone, yet GTK needs the press's button, position and
    // time to begin a move. The position is kept in root coordinates, as the drag call expects.
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->press_button = static_cast<gint>(event->button);
        self->press_x = static_cast<gint>(event->x_root);
        self->press_y = static_cast<gint>(event->y_root);
        self->press_time = event->time;
        return FALSE;  // the page still gets the press
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->options.on_close_request) {
            self->options.on_close_request();
        }
        // Without TRUE, GTK would destroy the window itself and leave Impl with a dangling
        // pointer.
        return TRUE;  // the owner destroys the window
    }
};

WebViewWindow::WebViewWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebViewWindow::~WebViewWindow() = default;

// Each early return frees what was built so far through Impl's destructor. The flag in the error
// is false when GTK fails and true when a WebKit part does.
std::expected<std::unique_ptr<WebViewWindow>, WebViewWindowError> WebViewWindow::open(
    WebViewWindowOptions options) {
    // Unlike gtk_init, this returns on a missing display instead of ending the program.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(WebViewWindowError{false, "não há tela para abrir a janela"});
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const WebViewWindowOptions& o = impl->options;

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (impl->window == nullptr) {
        return std::unexpected(WebViewWindowError{false, "o GTK não criou a janela"});
    }
    GtkWindow* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, o.title.c_str());
    gtk_window_set_default_size(window, o.width, o.height);
    gtk_window_set_decorated(window, o.decorated ? TRUE : FALSE);
    gtk_window_set_keep_above(window, o.keep_above ? TRUE : FALSE);
    // Both minimums must be positive; one alone sets no limit.
    if (o.min_width > 0 && o.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = o.min_width;
        hints.min_height = o.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    const auto icon_side = static_cast<std::size_t>(o.icon_size > 0 ? o.icon_size : 0);
    // Four bytes per pixel and no padding: a side of 32 needs exactly 4096 bytes. Any other length
    // skips the icon, so the pixbuf cannot read past the data.
    if (icon_side > 0 && o.icon_rgba.size() == icon_side * icon_side * 4) {
        GBytes* bytes = g_bytes_new(o.icon_rgba.data(), o.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, o.icon_size,
                                                    o.icon_size, o.icon_size * 4);
        // The pixbuf holds its own reference to the bytes, as the window does to the icon, so both
        // local ones can be dropped.
        g_bytes_unref(bytes);
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    std::optional<WindowPosition> placed;
    ScreenArea area;
    if (o.place) {
        GdkDisplay* display = gtk_widget_get_display(impl->window);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Wayland has no notion of a primary monitor, so null is normal there and the first
        // monitor is used.
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor != nullptr) {
            GdkRectangle geometry{};
            gdk_monitor_get_geometry(monitor, &geometry);
            area = ScreenArea{geometry.x, geometry.y, geometry.width, geometry.height};
            placed = o.place(area);
            // Wayland ignores this move; there the same position goes to keep_above_on_wayland,
            // which turns it into margins.
            gtk_window_move(window, placed->x, placed->y);
        }
    }
    // Has to happen before gtk_widget_show_all, while the window can still become a layer surface.
    // Under X11 the result stays false, as the window manager handles the request.
    if (o.keep_above) {
        impl->above_refused =
            keep_above_on_wayland(window, "falandro", placed, area) == AboveOthers::NotOffered;
    }
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(&Impl::on_delete), impl.get());

    enable_sandbox_once();
    impl->content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive with nobody listening.
    impl->content_handlers.push_back(g_signal_connect(impl->content, "script-message-received::ipc",
                                                      G_CALLBACK(&Impl::on_script_message), impl.get()));
    if (!webkit_user_content_manager_register_script_message_handler(impl->content, "ipc")) {
        return std::unexpected(WebViewWindowError{true, "o canal de mensagens da página não abriu"});
    }
    const std::string ipc_script = kIpcScript;
    // The channel comes first so that init_script can already use window.ipc. Both run at document
    // start, before the page's own scripts, and only in the top frame.
    for (const std::string& source : {ipc_script, o.init_script}) {
        if (source.empty()) {
            continue;
        }
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl->content, script);
        webkit_user_script_unref(script);
    }

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(impl->content);
    if (view == nullptr) {
        return std::unexpected(WebViewWindowError{true, "o WebKitGTK não criou a área da página"});
    }
    impl->view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), impl.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     impl.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), impl.get());
    gtk_container_add(GTK_CONTAINER(impl->window), view);
    // Started last: the policy handler must be there to admit the page, and the load handler to
    // see it finish and release the queued scripts.
    webkit_web_view_load_html(impl->view, o.html.c_str(), kPageUri);
    gtk_widget_show_all(impl->window);
    return std::unique_ptr<WebViewWindow>(new WebViewWindow(std::move(impl)));
}

// Scripts given before the first load finishes wait in the queue, since the page they are meant
// for is not there yet.
void WebViewWindow::run_script(const std::string& script) {
    if (!impl_->loaded) {
        impl_->pending.push_back(script);
        return;
    }
    impl_->evaluate(script);
}

void WebViewWindow::present() {
    gtk_window_present(GTK_WINDOW(impl_->window));
}

bool WebViewWindow::above_refused() const {
    return impl_->above_refused;
}

void WebViewWindow::start_drag() {
    // The button is zero until the first press, so a call without a left press behind it does
    // nothing.
    if (impl_->press_button != 1) {
        return;
    }
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), impl_->press_button, impl_->press_x, impl_->press_y,
                               impl_->press_time);
}

}  // namespace vesk::platform
