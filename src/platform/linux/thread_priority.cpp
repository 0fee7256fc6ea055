/*
 * Raises the calling thread's scheduling priority, strongest means first: real-time through
 * RealtimeKit, real-time set directly, a lower nice level through RealtimeKit, then nice set
 * directly. The first step that succeeds returns a grant with its kind, value and route. One
 * private bus connection serves the whole request; without it the RealtimeKit steps are skipped,
 * and the direct steps run only when the request allows them.
 */
#include "platform/thread_priority.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vesk::platform {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// Milliseconds for one blocking call. A request makes three property reads and at most two method
// calls, so a silent service can hold the thread for about 5 s.
constexpr int kCallTimeoutMs = 1000;

// RealtimeKit's own defaults, used when it does not say.
constexpr int kDefaultMaxRealtime = 20;
// Microseconds, the unit of RLIMIT_RTTIME: 0.2 s of CPU time.
constexpr std::int64_t kDefaultRtTimeMaxUs = 200'000;
constexpr int kDefaultMinNice = -15;

// A connection of our own rather than the process-wide one: this runs on audio threads that start and end
// with the streams, and nothing of it must outlive the request.
class Bus {
  public:
    // Failures are not reported here: they leave connection_ null, which operator bool shows.
    // Check it before property() or call(), since both use the connection as it is.
    explicit Bus(const std::optional<std::string>& address) {
        gchar* system = nullptr;
        if (!address) {
            system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
            if (system == nullptr) {
                return;
            }
        }
        connection_ = g_dbus_connection_new_for_address_sync(
            address ? address->c_str() : system,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // system is still null when the caller gave an address, which g_free accepts.
        g_free(system);
    }
    ~Bus() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    explicit operator bool() const { return connection_ != nullptr; }

    // A property of the service, or nothing when it is absent or of another type.
    GVariant* property(const char* name, const GVariantType* type) {
        GVariant* reply =
            g_dbus_connection_call_sync(connection_, kService, kPath, "org.freedesktop.DBus.Properties",
                                        "Get", g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"),
                                        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (reply == nullptr) {
            return nullptr;
        }
        GVariant* inner = nullptr;
        // The "v" format hands out a reference of its own, so inner outlives the reply and the
        // caller must unref it.
        g_variant_get(reply, "(v)", &inner);
        g_variant_unref(reply);
        // The g_variant_get_int32 and g_variant_get_int64 calls need the exact type, so a mismatch
        // counts as absent and the fallback applies.
        if (!g_variant_is_of_type(inner, type)) {
            g_variant_unref(inner);
            return nullptr;
        }
        return inner;
    }
    int int_property(const char* name, int fallback) {
        GVariant* v = property(name, G_VARIANT_TYPE_INT32);
        if (v == nullptr) {
            return fallback;
        }
        const int value = g_variant_get_int32(v);
        g_variant_unref(v);
        return value;
    }
    std::int64_t int64_property(const char* name, std::int64_t fallback) {
        GVariant* v = property(name, G_VARIANT_TYPE_INT64);
        if (v == nullptr) {
            return fallback;
        }
        const std::int64_t value = g_variant_get_int64(v);
        g_variant_unref(v);
        return value;
    }

    // The call takes over the floating variant made by g_variant_new, so callers free nothing. A
    // missing service, a refusal and a timeout all come back as null and read as false.
    bool call(const char* method, GVariant* arguments) {
        GVariant* reply =
            g_dbus_connection_call_sync(connection_, kService, kPath, kService, method, arguments, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (reply == nullptr) {
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

  private:
    GDBusConnection* connection_ = nullptr;
};

// The kernel's number for the thread, not its pthread_t: RealtimeKit and setpriority both identify
// a thread by it.
std::uint64_t this_thread_id() {
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

// RealtimeKit grants real-time only to a process that cannot hog the processor: one whose real-time CPU
// time limit is set, at most its RTTimeUSecMax. The limit is lowered, never raised.
bool limit_realtime_cpu(std::int64_t max_us) {
    // Also keeps a negative value from becoming a huge unsigned limit in the cast below.
    if (max_us <= 0) {
        return false;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        return false;
    }
    const auto wanted = static_cast<rlim_t>(max_us);
    // Already tight enough: a hard limit of 100'000 against a maximum of 200'000 stays as it is.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= wanted && limit.rlim_cur <= limit.rlim_max) {
        return true;
    }
    // Both limits come down together, as setrlimit refuses a soft limit above the hard one. With
    // max_us at 200'000, unlimited becomes 200'000 for both, while a soft limit of 50'000 is kept.
    // This applies to the whole process, and without privilege the hard limit cannot go up again.
    limit.rlim_max = std::min(limit.rlim_max, wanted);
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

bool set_fifo_directly(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    // Reset on fork: threads and children started from an audio thread must not inherit real-time.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

int current_nice() {
    // -1 is a valid nice level as well as the error return, so only errno, cleared first, tells
    // them apart. A failure reads as the normal level 0.
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread_id()));
    return errno == 0 ? value : 0;
}

// The lowest nice level RLIMIT_NICE lets an unprivileged thread take (root may take any).
int lowest_nice_allowed() {
    if (geteuid() == 0) {
        return -20;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    // The kernel's floor is 20 minus the limit: 30 allows -10, 40 allows -20, and 0 gives 20,
    // clamped to 19. Capping at 40 first keeps the cast to int in range.
    return std::clamp(20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40)), -20, 19);
}

}  // namespace

PriorityGrant raise_this_thread(const PriorityRequest& request) {
    const std::uint64_t tid = this_thread_id();
    Bus bus(request.bus_address);
    int min_nice = kDefaultMinNice;
    if (bus) {
        const int max_priority = bus.int_property("MaxRealtimePriority", kDefaultMaxRealtime);
        const std::int64_t rttime_max = bus.int64_property("RTTimeUSecMax", kDefaultRtTimeMaxUs);
        min_nice = bus.int_property("MinNiceLevel", kDefaultMinNice);
        const int priority = std::min(request.realtime_priority, max_priority);
        // The order matters: the CPU time limit must be in place before RealtimeKit is asked. The
        // priority is capped at the service's maximum, so a request of 50 against 20 asks for 20.
        if (priority > 0 && limit_realtime_cpu(rttime_max) &&
            bus.call("MakeThreadRealtime",
                     g_variant_new("(tu)", static_cast<guint64>(tid), static_cast<guint32>(priority)))) {
            return {PriorityGrant::Kind::Realtime, priority, PriorityGrant::Route::RealtimeKit};
        }
    }
    // The service's maximum does not apply on this route: a request of 50 is set as 50.
    if (request.direct && request.realtime_priority > 0 && set_fifo_directly(request.realtime_priority)) {
        return {PriorityGrant::Kind::Realtime, request.realtime_priority, PriorityGrant::Route::Direct};
    }
    // Both nice steps compare with this level, so neither can weaken a thread: at -11 already, a
    // request for -10 changes nothing.
    const int before = current_nice();
    if (bus) {
        // Lower is stronger, so max applies the floor: -19 requested with a minimum of -15 asks
        // for -15.
        const int nice = std::max(request.nice, min_nice);
        if (nice < before &&
            bus.call("MakeThreadHighPriority", g_variant_new("(ti)", static_cast<guint64>(tid), nice))) {
            return {PriorityGrant::Kind::Nice, nice, PriorityGrant::Route::RealtimeKit};
        }
    }
    if (request.direct) {
        const int nice = std::max(request.nice, lowest_nice_allowed());
        if (nice < before && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
            return {PriorityGrant::Kind::Nice, nice, PriorityGrant::Route::Direct};
        }
    }
    // Nothing was changed, but the thread already ran above normal, so its present level is
    // reported with no route.
    if (before < 0) {
        return {PriorityGrant::Kind::Nice, before, PriorityGrant::Route::None};
    }
    return {};
}

}  // namespace vesk::platform
