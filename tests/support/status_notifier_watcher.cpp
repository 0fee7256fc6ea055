/*
 * Plays the watcher side of the StatusNotifier protocol over GDBus, so a test can receive a tray
 * item and then act on it as a panel would. The constructor connects, exports the object, asks for
 * the bus name and starts a thread that runs a private main loop. Incoming registrations are
 * handled on that thread and stored in a mutex-guarded list, where wait_for_item picks them up on
 * the test's thread. The other methods are blocking D-Bus calls made by the caller to the item
 * itself, so they work from the returned Item and not from the list. A failed call shows up as an
 * empty or placeholder result, not as an exception.
 */
#include "support/status_notifier_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk::test {

namespace {

// GDBus checks incoming calls and property reads against this description before the handlers run,
// so a new method or property must be declared here as well as handled below. The interface must
// stay the first in the node, because the constructor registers interfaces[0].
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

// State shared by the test's thread, the loop thread and the GDBus callbacks, which get a raw
// pointer to it. It must therefore stay at one address until the loop thread has been joined. The
// mutex covers only the list; the other fields are set up in the constructor before the thread
// starts.
struct StatusNotifierWatcher::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    unsigned object_id = 0;
    bool ok = false;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Item> items;  // guarded by mutex

    // Blocks for up to 5000 ms and returns a reply the caller must unref, or nullptr on any error,
    // including a reply whose type differs from reply_type. A floating args value is consumed by
    // the call. An empty path means the item's own object; the menu methods pass another path,
    // because the menu lives on a separate object of the same connection.
    GVariant* call(const Item& item, const char* interface, const char* method, GVariant* args,
                   const char* reply_type, const std::string& path = {}) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, item.bus_name.c_str(), path.empty() ? item.path.c_str() : path.c_str(), interface, method,
            args, reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (error != nullptr) {
            g_error_free(error);
        }
        return reply;
    }

    // Get wraps its result twice, as a variant inside a tuple. This strips both layers and returns
    // the inner value with its own reference, which the caller must unref after the outer reply is
    // gone.
    GVariant* property(const Item& item, const char* name) const {
        GVariant* reply = call(item, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (reply == nullptr) {
            return nullptr;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
};

namespace {

// Runs on the loop thread for each method in the XML. Only item registrations are stored; a host
// registration just gets the empty reply.
void watcher_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* impl = static_cast<StatusNotifierWatcher::Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        // The & form borrows the string from params, so it isn't freed here and must be copied
        // into the item before the call is answered.
        g_variant_get(params, "(&s)", &service);
        StatusNotifierWatcher::Item item;
        // A bus name means the item's standard path; a path means the sender's connection.
        if (service[0] == '/') {
            // For example, sender :1.7 registering /org/example/Item is stored as that pair, while
            // a service of org.example.App is stored with the standard path.
            item = {sender, service};
        } else {
            item = {service, "/StatusNotifierItem"};
        }
        {
            const std::lock_guard lock(impl->mutex);
            impl->items.push_back(item);
        }
        impl->changed.notify_all();
    }
    // A null value stands for an empty tuple, which matches methods that declare no out arguments.
    // Every invocation has to be answered, or the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new floating value that GDBus takes over.
GVariant* watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                           GError**, gpointer data) {
    auto* impl = static_cast<StatusNotifierWatcher::Impl*>(data);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        const std::lock_guard lock(impl->mutex);
        for (const auto& item : impl->items) {
            // Name and path are joined without a separator since the path brings its own slash:
            // :1.7 and /StatusNotifierItem become :1.7/StatusNotifierItem.
            g_variant_builder_add(&b, "s", (item.bus_name + item.path).c_str());
        }
        return g_variant_builder_end(&b);
    }
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
        return g_variant_new_boolean(TRUE);
    }
    // Only ProtocolVersion is left at this point, because GDBus turns away property names that the
    // XML doesn't declare.
    return g_variant_new_int32(0);
}

// The setter is null because every property in the XML is read-only.
const GDBusInterfaceVTable kVTable = {watcher_call, watcher_property, nullptr, {}};

// Turns one dbusmenu layout tuple (id, properties, children) into a MenuNode and calls itself for
// each child. A property that is absent or has another type leaves the default of MenuNode in
// place, so a toggle_state of -1 means that none was sent.
StatusNotifierWatcher::MenuNode read_node(GVariant* layout) {
    StatusNotifierWatcher::MenuNode node;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ forms hand out new references to both containers, which are released at the end. The
    // strings looked up below point into props and are copied into the node before that.
    g_variant_get(layout, "(i@a{sv}@av)", &node.id, &props, &children);
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) {
        node.label = s;
    }
    if (g_variant_lookup(props, "type", "&s", &s)) {
        node.type = s;
    }
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) {
        node.toggle_type = s;
    }
    if (g_variant_lookup(props, "children-display", "&s", &s)) {
        node.children_display = s;
    }
    gint32 state = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) {
        node.toggle_state = state;
    }
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) {
        node.enabled = enabled != FALSE;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each round unwraps the variant around a child and gives a new reference, which
    // g_variant_iter_next doesn't release by itself.
    while (g_variant_iter_next(&iter, "v", &child)) {
        node.children.push_back(read_node(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return node;
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus_address)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    const char* address = bus_address.c_str();
    s.context = g_main_context_new();
    s.loop = g_main_loop_new(s.context, FALSE);
    // GDBus delivers calls for an exported object to the context that was thread-default when it
    // was registered. Without this push they would go to the default context, which this class
    // doesn't run.
    g_main_context_push_thread_default(s.context);
    s.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (s.bus != nullptr) {
        s.node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // The object is exported before the name is requested, so a client that sees the name
        // appear already finds the object. Calls that arrive before the loop runs wait in the
        // context.
        s.object_id = g_dbus_connection_register_object(
            s.bus, "/StatusNotifierWatcher", s.node->interfaces[0], &kVTable, &s, nullptr, nullptr);
    }
    g_main_context_pop_thread_default(s.context);
    // Leaves ok false and the thread unstarted; the destructor copes with such a partly built
    // state.
    if (s.bus == nullptr || s.object_id == 0) {
        return;
    }
    // This synchronous call needs no running loop, because GDBus reads the socket on its own
    // worker thread.
    GVariant* reply = g_dbus_connection_call_sync(
        s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4U), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        s.ok = result == 1;  // primary owner
    }
    s.thread = std::thread([&s] {
        g_main_context_push_thread_default(s.context);
        g_main_loop_run(s.loop);
        g_main_context_pop_thread_default(s.context);
    });
}

// The loop thread is joined first, so no callback can be using the state while the object,
// connection and context are released. The null checks cover a constructor that returned early.
StatusNotifierWatcher::~StatusNotifierWatcher() {
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        g_main_loop_quit(s.loop);
        s.thread.join();
    }
    if (s.bus != nullptr) {
        if (s.object_id != 0) {
            g_dbus_connection_unregister_object(s.bus, s.object_id);
        }
        g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
        g_object_unref(s.bus);
    }
    if (s.node != nullptr) {
        g_dbus_node_info_unref(s.node);
    }
    if (s.loop != nullptr) {
        g_main_loop_unref(s.loop);
    }
    if (s.context != nullptr) {
        // Sources the connection left on it go with the context.
        while (g_main_context_iteration(s.context, FALSE)) {
        }
        g_main_context_unref(s.context);
    }
}

// Needs no lock, since the value is written only in the constructor, before the loop thread
// starts.
bool StatusNotifierWatcher::ok() const {
    return impl_->ok;
}

// Returns the newest registration. Items are never taken off the list, so once one has registered,
// later calls return at once, possibly with the same item. With two registered, the second is
// returned.
std::optional<StatusNotifierWatcher::Item> StatusNotifierWatcher::wait_for_item(
    std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->items.empty(); })) {
        return std::nullopt;
    }
    return impl_->items.back();
}

std::string StatusNotifierWatcher::tooltip(const Item& item) const {
    GVariant* value = impl_->property(item, "ToolTip");
    if (value == nullptr) {
        return "<sem ToolTip>";
    }
    const char* title = nullptr;
    // The tooltip is a tuple of icon name, pixmaps, title and text, so index 2 is the title. The
    // string belongs to value and is copied before the unref.
    g_variant_get_child(value, 2, "&s", &title);
    std::string out(title);
    g_variant_unref(value);
    return out;
}

// Takes only the first pixmap the item offers. A failed read or an empty list gives a 0 by 0
// result with no bytes.
StatusNotifierWatcher::Pixmap StatusNotifierWatcher::icon(const Item& item) const {
    Pixmap out;
    GVariant* value = impl_->property(item, "IconPixmap");
    if (value == nullptr) {
        return out;
    }
    if (g_variant_n_children(value) > 0) {
        GVariant* first = g_variant_get_child_value(value, 0);
        GVariant* bytes = nullptr;
        g_variant_get(first, "(ii@ay)", &out.width, &out.height, &bytes);
        gsize n = 0;
        // The pointer leads into bytes, so the data is copied out before that value is released.
        // The element size is 1, which makes n a byte count.
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        out.argb.assign(data, data + n);
        g_variant_unref(bytes);
        g_variant_unref(first);
    }
    g_variant_unref(value);
    return out;
}

// Waits for the item's answer and throws it away; a failure isn't reported to the test.
void StatusNotifierWatcher::activate(const Item& item) const {
    if (GVariant* r = impl_->call(item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                                  nullptr)) {
        g_variant_unref(r);
    }
}

// Reads the menu's object path from the item, then fetches the whole tree in one call: parent 0 is
// the root, depth -1 means all levels, and an empty name list asks for all properties. If either
// step fails, the result is a default node without children.
StatusNotifierWatcher::MenuNode StatusNotifierWatcher::menu(const Item& item) const {
    GVariant* path = impl_->property(item, "Menu");
    if (path == nullptr) {
        return {};
    }
    const std::string menu_path = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    GVariant* reply = impl_->call(item, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(iias)", 0, -1, &names), "(u(ia{sv}av))", menu_path);
    if (reply == nullptr) {
        return {};
    }
    // Child 0 of the reply is the layout revision; child 1 is the root node.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    MenuNode root = read_node(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return root;
}

// The id is the one menu() reported in MenuNode::id. The menu path is read again for each click,
// so no earlier call to menu() is needed for it.
void StatusNotifierWatcher::click(const Item& item, int id) const {
    GVariant* path = impl_->property(item, "Menu");
    if (path == nullptr) {
        return;
    }
    const std::string menu_path = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    if (GVariant* r = impl_->call(item, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr,
                                  menu_path)) {
        g_variant_unref(r);
    }
}

// Searches depth first and in menu order, so a match inside an earlier submenu wins over a later
// one at the top level. The label of root itself isn't compared. The result points into root and
// is valid only while that tree lives unchanged, so keep the result of menu() in a variable.
const StatusNotifierWatcher::MenuNode* find_entry(const StatusNotifierWatcher::MenuNode& root,
                                                  const std::string& label) {
    for (const auto& child : root.children) {
        if (child.label == label) {
            return &child;
        }
        if (const auto* found = find_entry(child, label)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace vesk::test
