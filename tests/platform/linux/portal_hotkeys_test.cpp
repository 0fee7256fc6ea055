/*
 * Drives PortalHotkeys against a fake desktop portal on a private bus. Registering a hotkey makes
 * the client call CreateSession and BindShortcuts; the fake returns a request path for each and
 * then sends the outcome as a Response signal on that path. A simulated press travels back as
 * Activated and Deactivated signals, which become entries in the fixture's event list while the
 * test iterates its own GLib context. The fake's records are written on its own thread, so they
 * are read under a lock, and tests wait with a deadline for whatever arrives late.
 */
#include "platform/linux/portal_hotkeys.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bus_service.h"
#include "support/case_name.h"
#include "support/private_bus.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

// The order of the interfaces matters, because they are picked by index: 0 is served on the
// desktop object, 1 on each session object. The Request interface is not described, since the fake
// only emits its Response signal and that needs no registered object.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";

// The desktop portal as a desktop answers it, on its own thread and connection: it opens sessions,
// binds shortcuts the way it is told to (or never answers), records what it was asked, and presses a
// bound shortcut on request.
class FakePortal {
  public:
    struct Settings {
        bool offers_shortcuts = true;
        guint32 bind_code = 0;  // 0 bound, 1 the user cancelled, 2 other
        bool binds_ids = true;  // whether the answer lists the shortcuts it was given
        bool answers = true;    // false: requests are accepted but never answered
    };
    // One shortcut as BindShortcuts received it, recorded even when the answer is a refusal.
    // Description and trigger stay empty if the client did not send them.
    struct Bound {
        std::string session;
        std::string id;
        std::string description;
        std::string trigger;
    };

    // service_ is declared last and so is built last: a call that arrives as soon as the name is
    // on the bus finds the settings, the mutex and the lists ready.
    FakePortal(const std::string& address, Settings settings)
        : settings_(settings),
          // A portal without global shortcuts has the object but not the interface.
          service_(address,
                   {"org.freedesktop.portal.Desktop", kDesktopPath, kIntrospection,
                    settings.offers_shortcuts ? std::size_t{0} : std::size_t{1}},
                   &kVtable, this) {}

    bool ok() const { return service_.ok(); }
    // Returns a copy made under the lock, because the fake's thread may append while the test
    // reads.
    std::vector<Bound> bound() {
        const std::lock_guard lock(mutex_);
        return bound_;
    }
    std::vector<std::string> closed() {
        const std::lock_guard lock(mutex_);
        return closed_;
    }
    std::string unique_name() const { return service_.unique_name(); }

    // The desktop's Activated then Deactivated for `id` of `session`, as a key press and release.
    void press(const std::string& session, const std::string& id) {
        // The strings are captured by value, so the work does not depend on the caller's
        // arguments.
        service_.run([this, session, id] {
            for (const char* signal : {"Activated", "Deactivated"}) {
                // A null destination broadcasts the signal, unlike respond(), which addresses one
                // client. The `t` in the format reads a 64-bit argument, hence the explicit
                // guint64.
                g_dbus_connection_emit_signal(
                    service_.bus(), nullptr, kDesktopPath, "org.freedesktop.portal.GlobalShortcuts", signal,
                    g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1},
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                    nullptr);
            }
            // Pushes both signals out to the bus before the work ends, rather than leaving them in
            // the connection's queue.
            g_dbus_connection_flush_sync(service_.bus(), nullptr, nullptr);
        });
    }

  private:
    // Makes a unique bus name usable inside an object path, where neither ':' nor '.' is allowed:
    // ":1.42" becomes "1_42".
    static std::string escaped(const gchar* sender) {
        std::string s = sender + 1;  // past ':'
        for (char& c : s) {
            c = c == '.' ? '_' : c;
        }
        return s;
    }

    // The lookup borrows the text from `options`, so it is copied into the returned string before
    // the caller releases them. Without a handle_token the lookup leaves `token` alone and "t" is
    // used.
    static std::string token_of(GVariant* options) {
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        return token;
    }

    // Sends the outcome of a request to the client that made it, on the request's own path. Takes
    // over `results`, which arrives as a floating reference: the signal's tuple consumes it, and
    // on the silent path it has to be sunk and released here or it would leak.
    void respond(const gchar* sender, const std::string& request, guint32 code, GVariant* results) {
        if (!settings_.answers) {
            g_variant_unref(g_variant_ref_sink(results));
            return;
        }
        g_dbus_connection_emit_signal(service_.bus(), sender, request.c_str(),
                                      "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    // Serves the desktop object and every session object. The interface tells them apart, and
    // GDBus lets through only methods named in the introspection data, so whatever is neither a
    // Session call nor CreateSession must be BindShortcuts.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer user_data) {
        auto* self = static_cast<FakePortal*>(user_data);
        const std::string name = method;
        // Close is the only method of this interface, so the method name need not be checked. The
        // object path says which session ended.
        if (std::string_view(interface) == "org.freedesktop.portal.Session") {
            {
                const std::lock_guard lock(self->mutex_);
                self->closed_.emplace_back(path);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (name == "CreateSession") {
            GVariant* options = nullptr;
            g_variant_get(parameters, "(@a{sv})", &options);
            const std::string token = token_of(options);
            // Borrowed from `options` like the handle token, so the session path is built before
            // they are released. Sender ":1.5" with token "s" gives ".../desktop/session/1_5/s".
            const gchar* session_token = "s";
            g_variant_lookup(options, "session_handle_token", "&s", &session_token);
            const std::string session =
                std::string(kDesktopPath) + "/session/" + escaped(sender) + "/" + session_token;
            g_variant_unref(options);
            // No property getter here, because the Session interface declares no properties.
            static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
            // The object exists before its path is announced in the response, so the client may
            // close the session at once. Passing `self` brings that Close back to on_call.
            g_dbus_connection_register_object(self->service_.bus(), session.c_str(),
                                              self->service_.node()->interfaces[1], &vtable, self, nullptr,
                                              nullptr);
            const std::string request =
                std::string(kDesktopPath) + "/request/" + escaped(sender) + "/" + token;
            // The method reply carries only the request path; the result follows as a signal. Both
            // leave on the same connection, so the client receives them in this order.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
            // Opening a session succeeds whatever bind_code says. With `answers` off, though, this
            // response is held back too, so the client does not get as far as binding.
            self->respond(sender, request, 0, g_variant_builder_end(&results));
            return;
        }
        // BindShortcuts
        const gchar* session = nullptr;
        GVariant* shortcuts = nullptr;
        GVariant* options = nullptr;
        // `&o` borrows the session path from `parameters`, while each `@` hands out a reference
        // that must be released below. The null skips parent_window.
        g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, nullptr, &options);
        const std::string request =
            std::string(kDesktopPath) + "/request/" + escaped(sender) + "/" + token_of(options);
        g_variant_unref(options);
        GVariantBuilder answered;
        g_variant_builder_init(&answered, G_VARIANT_TYPE("a(sa{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        // Each round borrows `id` from `shortcuts` but gets its own reference to `properties`,
        // which is why only the latter is released in the loop.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            Bound b{session, id, {}, {}};
            const gchar* text = nullptr;
            if (g_variant_lookup(properties, "description", "&s", &text)) {
                b.description = text;
            }
            if (g_variant_lookup(properties, "preferred_trigger", "&s", &text)) {
                b.trigger = text;
            }
            g_variant_unref(properties);
            {
                const std::lock_guard lock(self->mutex_);
                // Recorded before the response goes out, so a test finds the entry in bound() as
                // soon as a successful registration has returned.
                self->bound_.push_back(b);
            }
            // When this is off the list stays empty even if the code reports success, which is the
            // "BoundNothing" case.
            if (self->settings_.binds_ids) {
                GVariantBuilder described;
                g_variant_builder_init(&described, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&described, "{sv}", "trigger_description",
                                      g_variant_new_string("Ctrl+Alt+T"));
                // The `a{sv}` in the format takes the builder itself and finishes it, so
                // `described` needs no end call. The described trigger is the same text for every
                // shortcut, whatever was asked for.
                g_variant_builder_add(&answered, "(sa{sv})", id, &described);
            }
        }
        // Released only after the loop, because `id` points into it.
        g_variant_unref(shortcuts);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&answered));
        // Here the configured code takes effect: 1 reports a cancelled dialog even if the list
        // names the shortcut.
        self->respond(sender, request, self->settings_.bind_code, g_variant_builder_end(&results));
    }

    // `version` is the only readable property in the introspection data, so the name is not looked
    // at.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GError**, gpointer) {
        return g_variant_new_uint32(1);
    }

    static constexpr GDBusInterfaceVTable kVtable = {&FakePortal::on_call, &FakePortal::on_get, nullptr, {}};

    Settings settings_;
    std::mutex mutex_;
    std::vector<Bound> bound_;         // guarded by mutex_
    std::vector<std::string> closed_;  // guarded by mutex_
    test::BusService service_;         // last: its thread ends before the rest goes
};

// Opens a connection of its own on each call instead of sharing one, so every caller has its own
// unique name on the bus. Returns null on failure; the caller closes and releases it.
GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. A text that fails to
// parse marks the test as failed and yields a default Hotkey.
Hotkey hotkey(const char* text) {
    auto parsed = parse_hotkey(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Hotkey{});
}

// Gives each test its own bus and one client connection. The connection is closed in TearDown,
// before the bus_ member is destroyed.
class PortalHotkeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
        client_ = connect(bus_.address());
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped early, so there may be no connection.
        if (client_ != nullptr) {
            g_dbus_connection_close_sync(client_, nullptr, nullptr);
            g_object_unref(client_);
        }
    }

    // The callback holds `this`, so the returned service must not outlive the fixture; the tests
    // keep it in a local variable. `wait` is how long the service waits for the portal's answers.
    // A failed open is reported here and gives null.
    std::unique_ptr<PortalHotkeys> open(std::chrono::milliseconds wait = 5s) {
        auto opened = PortalHotkeys::open(
            client_, [this](std::uint32_t id, bool pressed) { events_.emplace_back(id, pressed); }, wait);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        return opened ? std::move(*opened) : nullptr;
    }

    // Runs the test thread's own context (the program's loop) until `count` events arrived or 5 s pass.
    void wait_for_events(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (events_.size() < count && std::chrono::steady_clock::now() < until) {
            // Does not block when nothing is pending, so the deadline is checked on every round;
            // the short sleep keeps the loop from spinning.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(2ms);
        }
    }

    test::PrivateBus bus_;
    GDBusConnection* client_ = nullptr;
    std::vector<std::pair<std::uint32_t, bool>> events_;
};

TEST_F(PortalHotkeysTest, BindsEachCombinationAndTurnsItsActivationsIntoPresses) {
    FakePortal portal(bus_.address(), {});
    ASSERT_TRUE(portal.ok());
    // Declared after the portal, so it is destroyed first if the test ends early, while the portal
    // can still take its Close calls.
    auto hotkeys = open();
    ASSERT_NE(hotkeys, nullptr);
    const Hotkey translate = hotkey("Ctrl+Alt+T");
    const Hotkey mute = hotkey("Ctrl+Alt+M");
    ASSERT_TRUE(hotkeys->register_hotkey(translate));
    ASSERT_TRUE(hotkeys->register_hotkey(mute));
    EXPECT_EQ(hotkeys->register_hotkey(translate).error(), "HotKey already registered: Ctrl+Alt+KeyT");

    const auto bound = portal.bound();
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_NE(bound[0].session, bound[1].session) << "the portal binds a session only once";
    EXPECT_EQ(bound[0].trigger, "CTRL+ALT+t");
    EXPECT_EQ(bound[1].trigger, "CTRL+ALT+m");
    EXPECT_EQ(bound[0].description, "Falandro (Ctrl+Alt+KeyT)");

    // Presses the second shortcut, so that confusing the two sessions would show up as the wrong
    // id.
    portal.press(bound[1].session, bound[1].id);
    wait_for_events(2);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0], std::pair(mute.id, true));
    EXPECT_EQ(events_[1], std::pair(mute.id, false));

    hotkeys.reset();
    // Close calls are recorded on the portal's thread, so their arrival is awaited rather than
    // assumed.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (portal.closed().size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(portal.closed().size(), 2u) << "both sessions end with the service";
}

TEST_F(PortalHotkeysTest, PressesFromAnyoneButThePortalAreIgnored) {
    FakePortal portal(bus_.address(), {});
    ASSERT_TRUE(portal.ok());
    auto hotkeys = open();
    ASSERT_NE(hotkeys, nullptr);
    ASSERT_TRUE(hotkeys->register_hotkey(hotkey("Ctrl+Alt+T")));
    const auto bound = portal.bound();
    ASSERT_EQ(bound.size(), 1u);

    GDBusConnection* intruder = connect(bus_.address());
    ASSERT_NE(intruder, nullptr);
    // Path, interface, signal name, session and shortcut id all match a real press. Only the
    // sender differs, so only a check of the sender can reject it.
    g_dbus_connection_emit_signal(
        intruder, nullptr, kDesktopPath, "org.freedesktop.portal.GlobalShortcuts", "Activated",
        g_variant_new("(ost@a{sv})", bound[0].session.c_str(), bound[0].id.c_str(), guint64{1},
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr);
    // Sent off before the portal's press, so the forged signal reaches the bus first.
    g_dbus_connection_flush_sync(intruder, nullptr, nullptr);
    // The portal's own press comes after the intruder's: only it may arrive.
    portal.press(bound[0].session, bound[0].id);
    // If the forged Activated got through, the first two events would both be presses and the
    // check for a release in second place would fail.
    wait_for_events(2);
    g_dbus_connection_close_sync(intruder, nullptr, nullptr);
    g_object_unref(intruder);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_TRUE(events_[0].second);
    EXPECT_FALSE(events_[1].second);
}

// `error` is the complete message expected from register_hotkey, including the reason in
// parentheses.
struct RefusalCase {
    const char* name;
    FakePortal::Settings settings;
    const char* error;
};

// Adds a parameter to the existing fixture, which is not parameterized itself, so the cases get
// the bus and client as well as GetParam().
class PortalRefusalTest : public PortalHotkeysTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PortalRefusalTest, SaysWhyAndLeavesNoSessionOpen) {
    const RefusalCase& c = GetParam();
    FakePortal portal(bus_.address(), c.settings);
    ASSERT_TRUE(portal.ok());
    // Keeps the unanswered case short, and is the "1 s" named in that case's expected message.
    auto hotkeys = open(1s);
    ASSERT_NE(hotkeys, nullptr);
    const auto registered = hotkeys->register_hotkey(hotkey("Ctrl+Alt+T"));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), c.error);
    // A client that was answered had a session open before binding failed, and must close exactly
    // that one. In the silent case no session was ever announced to it, so there is no Close to
    // wait for.
    if (c.settings.answers) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (portal.closed().empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(portal.closed().size(), 1u);
    }
}

// The first two cases fail in different ways: a refusal code with the shortcut listed, and a
// success code with an empty list. Neither the code nor the list is enough by itself.
INSTANTIATE_TEST_SUITE_P(
    Answers, PortalRefusalTest,
    ::testing::Values(
        RefusalCase{"CancelledInTheDialog",
                    {.offers_shortcuts = true, .bind_code = 1, .binds_ids = true, .answers = true},
                    "Unable to register hotkey: Ctrl+Alt+KeyT (recusado no diálogo do sistema)"},
        RefusalCase{"BoundNothing",
                    {.offers_shortcuts = true, .bind_code = 0, .binds_ids = false, .answers = true},
                    "Unable to register hotkey: Ctrl+Alt+KeyT (o sistema não ligou o atalho)"},
        RefusalCase{"NeverAnswers",
                    {.offers_shortcuts = true, .bind_code = 0, .binds_ids = true, .answers = false},
                    "Unable to register hotkey: Ctrl+Alt+KeyT (o portal não respondeu em 1 s)"}),
    vesk::test::name_field);

// Two ways to lack the service: at first nobody owns the portal's name, then the name and object
// exist but the object serves only the Session interface.
TEST_F(PortalHotkeysTest, WithoutThePortalOrItsShortcutsThereIsNoService) {
    EXPECT_FALSE(PortalHotkeys::open(client_, [](std::uint32_t, bool) {}));
    FakePortal without(bus_.address(),
                       {.offers_shortcuts = false, .bind_code = 0, .binds_ids = true, .answers = true});
    ASSERT_TRUE(without.ok());
    EXPECT_FALSE(PortalHotkeys::open(client_, [](std::uint32_t, bool) {}));
}

// The cases cover what changes in the text: modifiers in capitals, Super as LOGO, letters in lower
// case, and digit, keypad and arrow keys under their keysym names (Numpad5 becomes KP_5, ArrowUp
// becomes Up).
TEST(PortalTrigger, WritesTheCombinationAsDesktopShortcutsAre) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"Ctrl+Alt+T", "CTRL+ALT+t"}, {"Shift+Super+Numpad5", "SHIFT+LOGO+KP_5"},
        {"Alt+F12", "ALT+F12"},       {"Ctrl+Shift+ArrowUp", "CTRL+SHIFT+Up"},
        {"Ctrl+Digit5", "CTRL+5"},
    };
    for (const auto& [text, trigger] : cases) {
        EXPECT_EQ(portal_trigger(hotkey(text)), trigger) << text;
    }
}

}  // namespace
}  // namespace vesk::platform
