/*
 * Binds global shortcuts by D-Bus calls to the desktop portal and turns the portal's signals into
 * calls of the hotkey handler. Opening finds the portal's owner on the bus, checks that it has the
 * shortcuts interface and subscribes to presses and releases. Each registration then makes two
 * request-and-answer trips, one to create a session and one to bind a single shortcut in it, and
 * blocks its caller meanwhile. A successful one leaves the session handle mapped to the hotkey id,
 * and the signal handler looks up that map to know which hotkey was pressed.
 */
#include "platform/linux/portal_hotkeys.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/x11_hotkeys.h"

namespace vesk::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// Bounds the reply to a method call only. The answer that follows through a Request object may
// need the user, so it has a separate, longer wait.
constexpr int kCallTimeoutMs = 5000;

// Gives up one reference, so the pointer must be handed a reference it owns, not a borrowed or
// floating one.
struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Takes ownership: the message is copied before the error is freed, and a null error gives "?".
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "?";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

// Who owns the portal's name now: signals are accepted only from it, so no other program on the bus can
// answer in the portal's place or press our hotkeys.
std::expected<std::string, std::string> portal_owner(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        return std::unexpected(take_error(error));
    }
    const gchar* owner = nullptr;
    // "&s" points into the reply, so the name is copied before the reply is released.
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(reply);
    return out;
}

// Works as the test for global shortcuts: a portal without the interface fails this property read.
// Its caller uses only whether the read succeeded, not the number.
std::expected<guint32, std::string> interface_version(GDBusConnection* bus, const std::string& owner) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, owner.c_str(), kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        return std::unexpected(take_error(error));
    }
    // Get wraps the value in a variant. Unpacking it yields a new reference, so the reply can go
    // at once, while the inner value must be released on both paths below.
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) {
        g_variant_unref(boxed);
        return std::unexpected("a versão do portal veio num tipo inesperado");
    }
    const guint32 version = g_variant_get_uint32(boxed);
    g_variant_unref(boxed);
    return version;
}

// Where the portal puts the Request object for a call made with `token` by this connection.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    // The path follows the portal's convention, so it is known before the call: sender ":1.42" and
    // token "falandro77_0" give "/org/freedesktop/portal/desktop/request/1_42/falandro77_0". An
    // object path cannot hold the colon or the dots, hence the changes.
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') {
        sender.erase(0, 1);
    }
    std::replace(sender.begin(), sender.end(), '.', '_');
    return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

// What a Response signal brought. In the portal's protocol code 0 is success and 1 a cancel by the
// user; the field starts at 2, so an answer that was never filled in cannot pass for success.
struct Answer {
    bool arrived = false;
    guint32 code = 2;
    VariantPtr results;
};

// Keeps the first well-formed Response and ignores the rest. A signal with other argument types
// leaves the answer open, so the wait goes on until a proper one or the deadline.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer user_data) {
    auto* answer = static_cast<Answer*>(user_data);
    if (answer->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    GVariant* results = nullptr;
    // "@a{sv}" hands out a new reference, which the smart pointer takes over on the next line.
    g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
    answer->results.reset(results);
    answer->arrived = true;
}

// Ends the waiting loop by its flag. The source removes itself after firing once; the waiter still
// holds a reference, so its later destroy and unref remain valid.
gboolean on_deadline(gpointer user_data) {
    *static_cast<bool*>(user_data) = true;
    return G_SOURCE_REMOVE;
}

// Makes a portal call that answers through a Request object and waits for that answer. The wait runs a
// context of its own, so nothing else of the program's loop runs in the middle of it.
std::expected<Answer, std::string> call_and_wait(GDBusConnection* bus, const std::string& owner,
                                                 const char* method, GVariant* parameters, const std::string& token,
                                                 std::chrono::milliseconds wait) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers a signal on the context that is the thread's default at the time of
    // subscribing. The push must therefore come before the subscription, or the Response would go
    // to the main loop while this function waits on its own context.
    g_main_context_push_thread_default(context);
    Answer answer;
    // Subscribed before the call, so an answer that comes at once is not missed.
    std::string path = request_path(bus, token);
    guint subscription =
        g_dbus_connection_signal_subscribe(bus, owner.c_str(), kRequest, "Response", path.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    GError* error = nullptr;
    // The call consumes the floating parameters, so callers build them inline and release nothing.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, owner.c_str(), kPortalPath, kShortcuts, method, parameters,
                                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // A placeholder that both branches overwrite. Having one way out lets the clean-up at the end
    // run after success, error and timeout alike.
    std::expected<Answer, std::string> out = std::unexpected(std::string());
    if (reply == nullptr) {
        out = std::unexpected(take_error(error));
    } else {
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        if (path != handle) {
            // An older portal chose the path itself.
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            // The handle points into the reply, so it is copied into path before the reply is
            // released below.
            path = handle;
            subscription =
                g_dbus_connection_signal_subscribe(bus, owner.c_str(), kRequest, "Response", path.c_str(),
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
        }
        g_variant_unref(reply);
        // The clock starts once the call has returned, so a whole trip can last the call's timeout
        // plus `wait`.
        bool expired = false;
        GSource* deadline = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(deadline, on_deadline, &expired, nullptr);
        g_source_attach(deadline, context);
        // Each iteration sleeps until a source is ready, either the signal or the deadline. When
        // both fire in the same iteration the answer counts, since it is tested first below.
        while (!answer.arrived && !expired) {
            g_main_context_iteration(context, TRUE);
        }
        g_source_destroy(deadline);
        g_source_unref(deadline);
        if (answer.arrived) {
            out = std::move(answer);
        } else {
            // Whole seconds, rounded down: the default wait reads "25 s", and 1500 ms would read
            // "1 s".
            out = std::unexpected(fmt::format("o portal não respondeu em {} s", wait.count() / 1000));
        }
    }
    // Taken down in reverse order of setting up: the subscription first, because its callback
    // writes into the local answer, then the context it was delivered on.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return out;
}

// The shortcut ids the portal says it bound.
std::set<std::string> bound_ids(GVariant* results) {
    std::set<std::string> ids;
    // A missing entry and one of another type both come back null, as do absent results. The set
    // is then empty, which register_hotkey takes as not bound.
    GVariant* shortcuts = results != nullptr
                              ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                              : nullptr;
    if (shortcuts == nullptr) {
        return ids;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    // The id is borrowed from the array and copied by the set, but the properties are a new
    // reference in each turn and must be released there.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        ids.insert(id);
        g_variant_unref(properties);
    }
    g_variant_unref(shortcuts);
    return ids;
}

}  // namespace

// Modifiers come out in the order of the list below, each followed by a plus: Super and Ctrl on a
// key named "t" give "CTRL+LOGO+t", and no modifiers give just "t".
std::optional<std::string> portal_trigger(const Hotkey& hotkey) {
    auto key = keysym_name(hotkey.code);
    if (!key) {
        return std::nullopt;
    }
    std::string out;
    for (const auto& [bit, name] : {std::pair{kModCtrl, "CTRL"}, std::pair{kModAlt, "ALT"},
                                    std::pair{kModShift, "SHIFT"}, std::pair{kModSuper, "LOGO"}}) {
        if ((hotkey.modifiers & bit) != 0) {
            out += name;
            out += '+';
        }
    }
    return out + *key;
}

// The two signal subscriptions hold a raw pointer to this object. It lives on the heap so that its
// address survives the move into PortalHotkeys, and it must outlast both subscriptions.
struct PortalHotkeys::State {
    GDBusConnection* bus = nullptr;
    std::string owner;
    std::chrono::milliseconds answer_wait{};
    std::function<void(std::uint32_t, bool)> on_hotkey;
    std::map<std::string, std::uint32_t> sessions;  // session handle -> hotkey id
    // Filled only after a successful bind, so a refused hotkey can be tried again with the same
    // id.
    std::set<std::uint32_t> registered;
    guint activated = 0;
    guint deactivated = 0;
    // Goes up with each attempt, failed ones included, so a late answer to an old request cannot
    // be taken for the answer to a new one.
    unsigned next_token = 0;

    // Serves both Activated and Deactivated, which carry the same arguments. The session alone
    // identifies the hotkey, as each session holds one shortcut; a session that is not in the map
    // is ignored.
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer user_data) {
        auto* self = static_cast<State*>(user_data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
            return;
        }
        const gchar* session = nullptr;
        // The nulls skip the shortcut id, the timestamp and the options. The session string is
        // borrowed from the parameters and used only during this call.
        g_variant_get(parameters, "(&o&sta{sv})", &session, nullptr, nullptr, nullptr);
        const auto it = self->sessions.find(session);
        if (it != self->sessions.end()) {
            self->on_hotkey(it->second, std::string_view(signal) == "Activated");
        }
    }
};

PortalHotkeys::PortalHotkeys(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<PortalHotkeys>, std::string> PortalHotkeys::open(
    GDBusConnection* bus, std::function<void(std::uint32_t, bool)> on_hotkey, std::chrono::milliseconds answer_wait) {
    auto owner = portal_owner(bus);
    if (!owner) {
        return std::unexpected(fmt::format("sem portal do desktop ({})", owner.error()));
    }
    // Asked of the owner found above rather than of the well-known name, so the program that
    // passes this check is the one whose signals are accepted later.
    if (auto version = interface_version(bus, *owner); !version) {
        return std::unexpected(fmt::format("o portal do desktop não oferece atalhos globais ({})", version.error()));
    }
    auto state = std::make_unique<State>();
    state->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    state->owner = *owner;
    state->answer_wait = answer_wait;
    state->on_hotkey = std::move(on_hotkey);
    // Each pass stores the subscription in the field it points to and picks the signal name by
    // comparing addresses. Both are in place before any session exists, and they deliver on the
    // caller's thread-default context.
    for (guint* id : {&state->activated, &state->deactivated}) {
        *id = g_dbus_connection_signal_subscribe(bus, state->owner.c_str(), kShortcuts,
                                                 id == &state->activated ? "Activated" : "Deactivated", kPortalPath,
                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, state.get(),
                                                 nullptr);
    }
    return std::unique_ptr<PortalHotkeys>(new PortalHotkeys(std::move(state)));
}

// Signals are cut off first, since their handler uses the state being destroyed. Then each session
// is closed, which releases its shortcut on the desktop.
PortalHotkeys::~PortalHotkeys() {
    g_dbus_connection_signal_unsubscribe(state_->bus, state_->activated);
    g_dbus_connection_signal_unsubscribe(state_->bus, state_->deactivated);
    for (const auto& [session, id] : state_->sessions) {
        g_dbus_connection_call(state_->bus, state_->owner.c_str(), session.c_str(), "org.freedesktop.portal.Session",
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
                               nullptr);
    }
    // The Close calls above are only queued and nobody waits for their replies. Flushing sends
    // them before the connection is let go, as the process may be about to end.
    g_dbus_connection_flush_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
}

std::expected<void, std::string> PortalHotkeys::register_hotkey(const Hotkey& hotkey) {
    const std::string text = hotkey_text(hotkey);
    // Duplicates are told by id, not by key combination.
    if (state_->registered.contains(hotkey.id)) {
        return std::unexpected(fmt::format("HotKey already registered: {}", text));
    }
    const auto refused = [&](const std::string& why) {
        return std::unexpected(fmt::format("Unable to register hotkey: {} ({})", text, why));
    };
    // Process 77 uses "falandro77_0" for its first attempt and "falandro77_1" for its second. One
    // token can name both the request and the session, as the two live under different paths.
    const std::string token = fmt::format("falandro{}_{}", getpid(), state_->next_token++);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
    // g_variant_new empties the options builder and the call consumes the resulting variant, so
    // there is nothing to clear on failure.
    auto created = call_and_wait(state_->bus, state_->owner, "CreateSession", g_variant_new("(a{sv})", &options),
                                 token, state_->answer_wait);
    if (!created) {
        return refused(created.error());
    }
    const gchar* session = nullptr;
    // The order matters: the results are looked into only after success and presence are known.
    // The handle arrives as a plain string, so its syntax is checked before it is sent as an
    // object path, which GVariant requires to be valid.
    if (created->code != 0 || created->results == nullptr ||
        !g_variant_lookup(created->results.get(), "session_handle", "&s", &session) ||
        !g_variant_is_object_path(session)) {
        return refused("o portal não abriu a sessão de atalhos");
    }
    const std::string session_path = session;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    const std::string description = fmt::format("Falandro ({})", text);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(description.c_str()));
    // Only a wish: the desktop may settle on another key, so success is judged further down by the
    // shortcut's id and not by its trigger.
    if (auto trigger = portal_trigger(hotkey)) {
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger->c_str()));
    }
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    // The hotkey's text doubles as the shortcut id, and the same text is looked for in the
    // portal's answer.
    g_variant_builder_add(&shortcuts, "(sa{sv})", text.c_str(), &properties);
    // The second request needs a path of its own, such as the one ending in "falandro77_0_bind".
    const std::string bind_token = token + "_bind";
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
    auto bound = call_and_wait(state_->bus, state_->owner, "BindShortcuts",
                               g_variant_new("(oa(sa{sv})sa{sv})", session_path.c_str(), &shortcuts, "", &bind_options),
                               bind_token, state_->answer_wait);
    // Needed on each failure from here on: the session is not in the map yet, so the destructor
    // would not close it. The reply is not awaited.
    const auto close_session = [&] {
        g_dbus_connection_call(state_->bus, state_->owner.c_str(), session_path.c_str(),
                               "org.freedesktop.portal.Session", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kCallTimeoutMs, nullptr, nullptr, nullptr);
    };
    if (!bound) {
        close_session();
        return refused(bound.error());
    }
    if (bound->code == 1) {
        close_session();
        return refused("recusado no diálogo do sistema");
    }
    // Success alone is not enough, as the portal may answer 0 with a list that lacks our shortcut.
    if (bound->code != 0 || !bound_ids(bound->results.get()).contains(text)) {
        close_session();
        return refused("o sistema não ligou o atalho");
    }
    // From here the signal handler recognises the session and the destructor closes it.
    state_->sessions.emplace(session_path, hotkey.id);
    state_->registered.insert(hotkey.id);
    return {};
}

}  // namespace vesk::platform
