/*
 * Puts a GTK window on the layer-shell overlay layer under Wayland and words the log line for
 * desktops without that protocol. The returned value tells the caller which mechanism, if any,
 * applies.
 */
#include "platform/linux/wayland_overlay.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

namespace vesk::platform {

AboveOthers keep_above_on_wayland(GtkWindow* window, const char* name_space, std::optional<WindowPosition> at,
                                  const ScreenArea& monitor) {
    if (!GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) {
        return AboveOthers::WindowManager;
    }
    if (gtk_layer_is_supported() == FALSE) {
        return AboveOthers::NotOffered;
    }
    // Comes before the other gtk_layer setters, which work only on a window already set up as a
    // layer surface.
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, name_space);
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    // Typing stays with the call program.
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    // With no place given, no edge is anchored and the compositor centres the surface.
    if (at) {
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
        // Margins count from the monitor's edge, not the desktop's origin: x 1950 on a monitor
        // starting at 1920 gives 30.
        gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, at->y - monitor.y);
        gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, at->x - monitor.x);
    }
    return AboveOthers::LayerSurface;
}

std::string not_kept_above_note(const std::string& title) {
    return fmt::format(
        "aviso: este desktop Wayland não deixa o Falandro manter \"{}\" acima das outras janelas (não "
        "oferece o "
        "protocolo layer-shell, como o GNOME); use o \"sempre no topo\" do próprio desktop: clique na janela "
        "e "
        "tecle Alt+Espaço → Sempre no topo",
        title);
}

}  // namespace vesk::platform
