/*
 * Runs a D-Bus service on its own thread for tests. The constructor starts serve() and blocks
 * until it reports whether the object is registered and the name owned; serve() then stays in its
 * main loop, where calls are dispatched. run() passes work to that loop's context, and the
 * destructor uses it to quit the loop, then joins the thread while serve() releases what it
 * created.
 */
#include "support/bus_service.h"

#include <future>

namespace vesk::test {

BusService::BusService(const std::string& address, const Object& object, const GDBusInterfaceVTable* vtable,
                       void* user_data) {
    std::promise<bool> ready;
    auto registered = ready.get_future();
    thread_ = std::thread([&] { serve(address, object, vtable, user_data, ready); });
    ok_ = registered.get();
}

BusService::~BusService() {
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
}

void BusService::run(std::function<void()> work) {
    std::promise<void> done;
    struct Job {
        std::function<void()> work;
        std::promise<void>* done;
    };
    // When the caller already owns the context, as a handler does, GLib runs the job inline, so
    // the wait below cannot deadlock.
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->work();
            job->done->set_value();
            delete job;
            return G_SOURCE_REMOVE;
        },
        new Job{std::move(work), &done});
    done.get_future().wait();
}

// Everything the constructor passed is used before `ready` is set: the constructor returns then.
void BusService::serve(const std::string& address, const Object& object, const GDBusInterfaceVTable* vtable,
                       void* user_data, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that was the thread default at registration,
    // so this comes first.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    node_ = g_dbus_node_info_new_for_xml(object.introspection, nullptr);
    guint registered = 0;
    bool named = false;
    if (bus_ != nullptr && node_ != nullptr) {
        unique_name_ = g_dbus_connection_get_unique_name(bus_);
        // The object is registered before the name is requested, so whoever sees the name finds
        // the object. The index must lie within the node's interfaces.
        registered = g_dbus_connection_register_object(bus_, object.path, node_->interfaces[object.interface],
                                                       vtable, user_data, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", object.name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            named = result == 1;  // the primary owner
            g_variant_unref(reply);
        }
    }
    loop_ = g_main_loop_new(context_, FALSE);
    // loop_ exists before this point because the destructor quits it, and the loop runs even after
    // a failed setup for the same reason.
    ready.set_value(registered != 0 && named);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (registered != 0) {
        g_dbus_connection_unregister_object(bus_, registered);
    }
    if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    if (node_ != nullptr) {
        g_dbus_node_info_unref(node_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

}  // namespace vesk::test
