// Opens a plain window asked to stay above the others, as the captions window is, on the display GTK finds
// (WAYLAND_DISPLAY), placed like the captions on a 1280 x 720 monitor, and prints how it is kept above:
// "layer", "window-manager" or "refused" followed by the log line. It stays up for the milliseconds given,
// so the compositor can be looked at, then exits 0 (2 when there is no display).
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/linux/wayland_overlay.h"

int main(int argc, char** argv) {
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("no display\n", stderr);
        return 2;
    }
    const unsigned ms = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1000U;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Falandro — Legendas");
    gtk_window_set_default_size(GTK_WINDOW(window), 660, 200);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    const vesk::platform::ScreenArea monitor{0, 0, 1280, 720};
    const vesk::platform::WindowPosition at{310, 448};
    const auto how = vesk::platform::keep_above_on_wayland(GTK_WINDOW(window), "falandro", at, monitor);
    switch (how) {
        case vesk::platform::AboveOthers::LayerSurface:
            std::puts("layer");
            break;
        case vesk::platform::AboveOthers::WindowManager:
            std::puts("window-manager");
            break;
        case vesk::platform::AboveOthers::NotOffered:
            std::printf("refused %s\n", vesk::platform::not_kept_above_note("Falandro — Legendas").c_str());
            break;
    }
    std::fflush(stdout);
    gtk_widget_show_all(window);
    g_timeout_add(
        ms,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}
