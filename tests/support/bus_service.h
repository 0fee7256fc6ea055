#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace vesk::test {

// A service on a message bus, on a thread and GLib context of its own, as a daemon would answer: it
// registers one object and takes a well-known name. Method calls and property reads go to the vtable's
// handlers, with `user_data`, on the service's thread.
class BusService {
  public:
    struct Object {
        const char* name;           // the well-known bus name
        const char* path;           // where the object is registered
        const char* introspection;  // XML of the node
        std::size_t interface = 0;  // which of its interfaces the object offers
    };

    BusService(const std::string& address, const Object& object, const GDBusInterfaceVTable* vtable,
               void* user_data);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Registered and named: the bus routes the name's calls here.
    bool ok() const { return ok_; }
    std::string unique_name() const { return unique_name_; }
    // For the handlers and run(): the connection and the parsed node.
    GDBusConnection* bus() const { return bus_; }
    GDBusNodeInfo* node() const { return node_; }

    // Runs `work` on the service's thread and waits for it.
    void run(std::function<void()> work);

  private:
    void serve(const std::string& address, const Object& object, const GDBusInterfaceVTable* vtable,
               void* user_data, std::promise<bool>& ready);

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::string unique_name_;
    bool ok_ = false;
};

}  // namespace vesk::test
