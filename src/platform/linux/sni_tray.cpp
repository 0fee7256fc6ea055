/*
 * Shows the tray icon by exporting a StatusNotifierItem object on the session bus. Creation finds
 * the watcher, exports the object, asks for a bus name and registers that name, then watches for a
 * new watcher; the destructor undoes those steps. The panel pulls the icon and texts by reading
 * properties, and the setters only change the stored values and signal that they should be read
 * again. The D-Bus callbacks share one State by raw pointer, so it stays at a fixed heap address
 * while they are installed.
 */
#include "platform/linux/sni_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vesk::platform {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Kept in step with get_property, whose last line answers an empty string for names it does not
// list. A property of another type added here needs a branch there, or its reply would not match
// the declared type.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The protocol's pixmaps are ARGB32 in network byte order: A, R, G, B per pixel.
GVariant* pixmaps(const RgbaImage& image) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    // An empty image gives an empty list, not a pixmap of zero size.
    if (image.width > 0 && image.height > 0) {
        std::vector<std::uint8_t> argb(image.pixels.size());
        // Moves alpha to the front: the RGBA bytes 10 20 30 FF become FF 10 20 30. The bound stops
        // before an incomplete last pixel, so no read passes the end.
        for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
            argb[i] = image.pixels[i + 3];
            argb[i + 1] = image.pixels[i];
            argb[i + 2] = image.pixels[i + 1];
            argb[i + 3] = image.pixels[i + 2];
        }
        // The array constructor copies the bytes, so the local buffer may go out of scope
        // afterwards.
        g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

// The element type is spelled out because an empty array has no child to take it from.
GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Takes ownership of the error and frees it; a null one gives a general text.
std::string error_text(GError* error) {
    std::string text = error != nullptr ? error->message : "erro desconhecido";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

}  // namespace

// Zero ids and a null node mean that the step has not been done yet. The destructor relies on this
// to clean up after a creation that stopped halfway.
struct SniTray::State {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    unsigned object_id = 0;
    unsigned watch_id = 0;
    std::string bus_name;
    std::string menu_path;
    std::string tooltip;
    RgbaImage image;
    std::function<void()> on_activate;
    std::string watcher_owner;  // the watcher we registered with

    // A null destination broadcasts the signal. It carries no arguments, so it suits signals such
    // as NewIcon but not NewStatus, which is declared with one.
    void emit(const char* signal) const {
        g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, kItemInterface, signal, nullptr, nullptr);
    }
};

namespace {

// Each declared method gets an empty reply, even those that do nothing here such as Scroll;
// without a reply the panel would wait for its timeout. The click handler runs before the reply is
// sent, so a slow handler keeps the panel waiting.
void call_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<SniTray::State*>(data);
    // Activate is the primary click (a left click, on release); the menu is the host's to show.
    if (g_strcmp0(method, "Activate") == 0 && state->on_activate) {
        state->on_activate();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a floating variant, which GDBus takes over. No path fails, so the error argument is left
// alone.
GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                       gpointer data) {
    const auto* state = static_cast<const SniTray::State*>(data);
    const std::string_view p(name);
    if (p == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (p == "Id") {
        return g_variant_new_string("falandro");
    }
    if (p == "Title") {
        return g_variant_new_string("Falandro");
    }
    if (p == "Status") {
        return g_variant_new_string("Active");
    }
    if (p == "WindowId") {
        return g_variant_new_int32(0);
    }
    // Converted anew on each read, so a changed image needs no cached copy to be refreshed.
    if (p == "IconPixmap") {
        return pixmaps(state->image);
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
        return no_pixmaps();
    }
    if (p == "ToolTip") {
        // The fields are icon name, pixmaps, title and text; our tooltip goes in as the title and
        // the longer text stays empty.
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), state->tooltip.c_str(), "");
    }
    // Tells the panel that a primary click should call Activate and not open the menu.
    if (p == "ItemIsMenu") {
        return g_variant_new_boolean(FALSE);
    }
    if (p == "Menu") {
        return g_variant_new_object_path(state->menu_path.c_str());
    }
    return g_variant_new_string("");  // the icon names: we only give pixmaps
}

// The null entry is the property setter, not needed because the interface declares its properties
// read-only.
const GDBusInterfaceVTable kVTable = {call_method, get_property, nullptr, {}};

// Waits for the reply, so that creation can report a refusal. The flag keeps the bus from starting
// a watcher just for this call.
std::expected<void, std::string> register_with_watcher(SniTray::State& state) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(state.bus, kWatcherName, kWatcherPath, kWatcherName,
                                                  "RegisterStatusNotifierItem",
                                                  g_variant_new("(s)", state.bus_name.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (reply == nullptr) {
        return std::unexpected(error_text(error));
    }
    g_variant_unref(reply);
    return {};
}

// A panel that restarts brings a new watcher: register with it again.
void watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    auto* state = static_cast<SniTray::State*>(data);
    // GLib also reports a watcher that is already there when the watch begins. Its owner is the
    // one create recorded, so that first report does not register the item twice.
    if (state->watcher_owner == owner) {
        return;
    }
    state->watcher_owner = owner;
    // Sent without waiting, because this runs on the main loop and a slow panel could otherwise
    // stall it for up to 5 s. The result is not looked at.
    g_dbus_connection_call(state->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", state->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr, nullptr, nullptr);
}

// Nothing comes back both when the name has no owner and when the call itself fails; the caller
// treats the two alike.
std::optional<std::string> name_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    // The string belongs to the reply, so it is copied before the release.
    std::string out(owner);
    g_variant_unref(reply);
    return out;
}

}  // namespace

SniTray::SniTray(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<SniTray>, std::string> SniTray::create(GDBusConnection* bus,
                                                                     const std::string& menu_path,
                                                                     const std::string& tooltip,
                                                                     const RgbaImage& image,
                                                                     std::function<void()> on_activate) {
    // Asked before anything is exported, so without a notification area there is nothing to undo.
    // The owner is kept for watcher_appeared to compare with.
    auto owner = name_owner(bus, kWatcherName);
    if (!owner) {
        return std::unexpected(std::string(
            "nenhuma área de notificação no barramento de sessão (org.kde.StatusNotifierWatcher ausente)"));
    }
    auto state = std::make_unique<State>();
    state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    state->menu_path = menu_path;
    state->tooltip = tooltip;
    state->image = image;
    state->on_activate = std::move(on_activate);
    state->watcher_owner = *owner;
    // Makes the name unique within the process: process 77 asks for
    // "org.kde.StatusNotifierItem-77-1" for its first tray and ends the next in "-77-2".
    static unsigned counter = 0;
    state->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);

    // From here the tray owns the state, so each early return below runs the destructor and undoes
    // the steps already taken.
    std::unique_ptr<SniTray> tray(new SniTray(std::move(state)));
    State& s = *tray->state_;
    GError* error = nullptr;
    s.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (s.node == nullptr) {
        return std::unexpected(error_text(error));
    }
    // Exported before the registration, because the panel may read the properties as soon as it
    // hears of the item.
    s.object_id = g_dbus_connection_register_object(bus, kObjectPath, s.node->interfaces[0], &kVTable, &s,
                                                    nullptr, &error);
    if (s.object_id == 0) {
        return std::unexpected(error_text(error));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", s.bus_name.c_str(), 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        return std::unexpected(error_text(error));
    }
    g_variant_unref(reply);
    // Passes the well-known name requested just above, by which the watcher finds the item and
    // notices when it goes away.
    if (auto registered = register_with_watcher(s); !registered) {
        return std::unexpected(registered.error());
    }
    // Comes last, so watcher_appeared cannot run before the first registration has succeeded.
    s.watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                watcher_appeared, nullptr, &s, nullptr);
    return tray;
}

// The watch and the object go first, as their callbacks use the state, and the connection goes
// last, as each step before it needs it.
SniTray::~SniTray() {
    State& s = *state_;
    if (s.watch_id != 0) {
        g_bus_unwatch_name(s.watch_id);
    }
    if (s.object_id != 0) {
        g_dbus_connection_unregister_object(s.bus, s.object_id);
    }
    // Set before the tray exists, so this also runs after a failed creation; releasing a name we
    // do not own only returns a code. The wait is at most 2 s.
    if (!s.bus_name.empty()) {
        // Releasing the name is what tells the watcher the item is gone.
        GVariant* reply = g_dbus_connection_call_sync(s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", s.bus_name.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }
    if (s.node != nullptr) {
        g_dbus_node_info_unref(s.node);
    }
    g_object_unref(s.bus);
}

void SniTray::set_image(const RgbaImage& image) {
    // Unchanged pixels send no signal, which spares the panel a needless read of the whole pixmap.
    if (state_->image.pixels == image.pixels) {
        return;
    }
    // Stored before the signal goes out, since the panel answers it by reading IconPixmap back.
    state_->image = image;
    state_->emit("NewIcon");
}

void SniTray::set_tooltip(const std::string& text) {
    // The same text again is dropped, so callers may set the tooltip as often as they like without
    // traffic on the bus.
    if (state_->tooltip == text) {
        return;
    }
    state_->tooltip = text;
    state_->emit("NewToolTip");
}

}  // namespace vesk::platform
