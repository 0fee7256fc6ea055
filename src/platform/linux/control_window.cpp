/*
 * Turns the menu entries into GTK widgets and reports clicks by tag. The constructor lays out the
 * status line and calls add for each entry, which recurses into submenus, stores the tag on the
 * widget and connects on_clicked or on_toggled. Check boxes show what checked_ holds, and
 * updating_ marks changes made by code so that on_toggled ignores them. The window stays hidden
 * until present is called.
 */
#include "platform/linux/control_window.h"

#include <gtk/gtk.h>

namespace vesk::platform {

namespace {

// The tag is stored as the pointer's own value, so there is nothing to free; a widget without one
// reads as 0.
constexpr const char* kTagKey = "vesk-tag";

std::uint32_t tag_of(GtkWidget* widget) {
    return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), kTagKey));
}

// Closing hides: the window is the only way into the menu, so it must be there again when asked for.
gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
    // TRUE stops GTK's default handling, which would destroy the window and leave window_ and the
    // other widget pointers dangling.
    gtk_widget_hide(window);
    return TRUE;
}

}  // namespace

ControlWindow::ControlWindow(const std::vector<MenuEntry>& entries,
                             std::function<void(std::uint32_t)> on_item)
    : on_item_(std::move(on_item)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    g_signal_connect(window_, "delete-event", G_CALLBACK(hide_on_close), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_container_add(GTK_CONTAINER(window_), box);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    image_ = gtk_image_new();
    status_ = gtk_label_new("Falandro");
    gtk_label_set_xalign(GTK_LABEL(status_), 0.0F);
    // The window cannot be resized, so a long status wraps at about 42 characters instead of
    // widening it.
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(status_), 42);
    gtk_box_pack_start(GTK_BOX(header), image_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), status_, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), header, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);

    for (const MenuEntry& entry : entries) {
        add(box, entry);
    }
    gtk_widget_show_all(box);
    // The first item takes the keyboard, so the window is usable without a mouse.
    if (first_item_ != nullptr) {
        gtk_window_set_focus(GTK_WINDOW(window_), first_item_);
    }
}

ControlWindow::~ControlWindow() {
    // GTK holds its own reference to a toplevel window, so it lives until destroyed here; its
    // children go with it.
    gtk_widget_destroy(window_);
}

// Check and Item share the code after the switch; a separator or submenu returns early, so its tag
// and enabled flag are not used.
void ControlWindow::add(GtkWidget* box, const MenuEntry& entry) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
        case MenuEntry::Kind::Separator:
            gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
            return;
        case MenuEntry::Kind::Submenu: {
            GtkWidget* frame = gtk_frame_new(entry.label.c_str());
            GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
            gtk_container_set_border_width(GTK_CONTAINER(inner), 6);
            gtk_container_add(GTK_CONTAINER(frame), inner);
            for (const MenuEntry& child : entry.children) {
                add(inner, child);
            }
            gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 2);
            return;
        }
        case MenuEntry::Kind::Check:
            widget = gtk_check_button_new_with_label(entry.label.c_str());
            // Set before the signal is connected, so the starting state is not taken for a click.
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), entry.checked ? TRUE : FALSE);
            checks_[entry.tag] = widget;
            checked_[entry.tag] = entry.checked;
            g_signal_connect(widget, "toggled", G_CALLBACK(&ControlWindow::on_toggled), this);
            break;
        case MenuEntry::Kind::Item:
            widget = gtk_button_new_with_label(entry.label.c_str());
            gtk_button_set_relief(GTK_BUTTON(widget), GTK_RELIEF_NONE);
            if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_LABEL(label)) {
                gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
            }
            g_signal_connect(widget, "clicked", G_CALLBACK(&ControlWindow::on_clicked), this);
            break;
    }
    g_object_set_data(G_OBJECT(widget), kTagKey, GUINT_TO_POINTER(entry.tag));
    gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
    // Entries arrive depth first: a greyed first item followed by a submenu gives the focus to the
    // submenu's first enabled entry.
    if (first_item_ == nullptr && entry.enabled) {
        first_item_ = widget;
    }
    gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
}

void ControlWindow::on_clicked(GtkWidget* button, void* self) {
    auto* window = static_cast<ControlWindow*>(self);
    if (window->on_item_) {
        window->on_item_(tag_of(button));
    }
}

void ControlWindow::on_toggled(GtkWidget* button, void* self) {
    auto* window = static_cast<ControlWindow*>(self);
    if (window->updating_) {
        return;
    }
    // The box shows the run's state, not the click: the run answers with set_checked (or a restart).
    const std::uint32_t tag = tag_of(button);
    // GTK has already flipped the box, and setting it back emits "toggled" again, which updating_
    // cuts short. With checked_ false, a click turns the box on, this turns it off, and a later
    // set_checked(tag, true) turns it on to stay.
    window->updating_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button), window->checked_[tag] ? TRUE : FALSE);
    window->updating_ = false;
    if (window->on_item_) {
        window->on_item_(tag);
    }
}

void ControlWindow::set_status(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
}

void ControlWindow::set_image(const RgbaImage& image) {
    // A bad size keeps the image shown before. A 22x22 image needs 22 * 22 * 4 = 1936 bytes; the
    // product is taken in size_t so that large sizes do not overflow int.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() !=
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
        return;
    }
    // g_bytes_new copies the pixels, so the caller's image may go away while the pixbuf is still
    // shown.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
    g_bytes_unref(bytes);
    gtk_image_set_from_pixbuf(GTK_IMAGE(image_), pixbuf);
    // The task bar shows the state too.
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
}

void ControlWindow::set_checked(std::uint32_t tag, bool checked) {
    auto it = checks_.find(tag);
    // Must come before checked_[tag], which would add an entry for an unknown tag.
    if (it == checks_.end()) {
        return;
    }
    checked_[tag] = checked;
    // Without the flag, on_toggled would take this for a click and report the tag back.
    updating_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(it->second), checked ? TRUE : FALSE);
    updating_ = false;
}

void ControlWindow::present() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

std::string ControlWindow::status() const {
    return gtk_label_get_text(GTK_LABEL(status_));
}

// False before the first present and after a close; a minimised window still counts as visible.
bool ControlWindow::visible() const {
    return gtk_widget_get_visible(window_) != FALSE;
}

}  // namespace vesk::platform
