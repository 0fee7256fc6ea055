/*
 * Checks how a thread raises its own priority, through a fake RealtimeKit on a private bus or by
 * itself when there is no such service. Each request runs on a fresh thread, and the outcome pairs
 * the grant it was given with what the kernel reports afterwards. The fake changes no scheduling,
 * so tests with it mostly examine the requests it recorded, while the test without it compares the
 * grant with the kernel's state. The expected order is real-time first, then a nice level, then no
 * change.
 */
#include "platform/thread_priority.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_service.h"
#include "support/case_name.h"
#include "support/private_bus.h"

namespace vesk::platform {
namespace {

// The level is unsigned for real-time priorities but signed for nice levels, which are negative
// when they raise a thread. The three properties are the limits a client has to stay within.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime">
      <arg name="thread" type="t" direction="in"/>
      <arg name="priority" type="u" direction="in"/>
    </method>
    <method name="MakeThreadHighPriority">
      <arg name="thread" type="t" direction="in"/>
      <arg name="priority" type="i" direction="in"/>
    </method>
    <property name="RTTimeUSecMax" type="x" access="read"/>
    <property name="MaxRealtimePriority" type="i" access="read"/>
    <property name="MinNiceLevel" type="i" access="read"/>
  </interface>
</node>)";

// RealtimeKit as the daemon answers: it grants or refuses, and records each request together with the
// caller's RLIMIT_RTTIME at that moment (the daemon refuses a process without one). It changes no
// scheduling itself.
class FakeRealtimeKit {
  public:
    // The first three values are served as the daemon's properties, with the run time in
    // microseconds. The two flags decide the answer to each method separately, so a test can
    // refuse real-time and still grant nice.
    struct Settings {
        int max_realtime = 20;
        std::int64_t rttime_max_us = 200'000;
        int min_nice = -15;
        bool grant_realtime = true;
        bool grant_nice = true;
    };
    struct Request {
        std::string method;
        std::uint64_t thread = 0;
        // Holds a real-time priority or a nice level, depending on the method; signed and wide
        // enough for both.
        std::int64_t level = 0;
        rlim_t rttime_limit = 0;  // the hard limit when the request arrived
    };

    FakeRealtimeKit(const std::string& address, Settings settings)
        : settings_(settings),
          service_(address, {"org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", kIntrospection},
                   &kVtable, this) {}

    bool ok() const { return service_.ok(); }
    // A copy made under the lock, since the service's thread appends to the list.
    std::vector<Request> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
        auto* self = static_cast<FakeRealtimeKit*>(user_data);
        Request request;
        request.method = method;
        bool grant = false;
        if (request.method == "MakeThreadRealtime") {
            guint64 thread = 0;
            guint32 priority = 0;
            g_variant_get(parameters, "(tu)", &thread, &priority);
            request.thread = thread;
            request.level = priority;
            grant = self->settings_.grant_realtime;
        } else {
            // The variables must match the signature exactly, because g_variant_get writes through
            // their addresses: `i` here, `u` in the branch above.
            guint64 thread = 0;
            gint32 nice = 0;
            g_variant_get(parameters, "(ti)", &thread, &nice);
            request.thread = thread;
            request.level = nice;
            grant = self->settings_.grant_nice;
        }
        rlimit limit{};
        // The fake lives in the same process as the thread that asks, so its own limit is also the
        // caller's.
        getrlimit(RLIMIT_RTTIME, &limit);
        request.rttime_limit = limit.rlim_max;
        {
            const std::lock_guard lock(self->mutex_);
            // Recorded before the reply and whether or not it is granted, so the test sees refused
            // attempts too, and sees them as soon as the request has returned.
            self->requests_.push_back(request);
        }
        if (grant) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            // A refusal is a D-Bus error, not a result, and is what sends the caller on to its
            // next option.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "Operation not permitted");
        }
    }

    // Each value must have the type its property declares: 64-bit for RTTimeUSecMax, 32-bit for
    // the others. MinNiceLevel is the one left for the last line.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError**, gpointer user_data) {
        const auto& s = static_cast<FakeRealtimeKit*>(user_data)->settings_;
        const std::string property = name;
        if (property == "RTTimeUSecMax") {
            return g_variant_new_int64(s.rttime_max_us);
        }
        if (property == "MaxRealtimePriority") {
            return g_variant_new_int32(s.max_realtime);
        }
        return g_variant_new_int32(s.min_nice);
    }

    static constexpr GDBusInterfaceVTable kVtable = {
        &FakeRealtimeKit::on_call, &FakeRealtimeKit::on_get, nullptr, {}};

    Settings settings_;
    std::mutex mutex_;
    std::vector<Request> requests_;  // guarded by mutex_
    test::BusService service_;       // last: its thread ends before the rest goes
};

// The kernel's thread id, not the pthread handle: it is what the service is given and what
// getpriority understands.
std::uint64_t this_thread_id() {
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

// Runs the request on a thread of its own, so the test's thread keeps its scheduling.
struct Outcome {
    PriorityGrant grant;
    std::uint64_t thread = 0;
    // -1 is no valid policy, so an outcome that was never filled in cannot be taken for
    // SCHED_OTHER.
    int policy = -1;  // as the kernel reports it afterwards, flags included
    int priority = 0;
    int nice = 0;
};
Outcome raise_on_new_thread(const PriorityRequest& request) {
    Outcome out;
    // Everything is read on the raised thread itself, since 0 means the calling thread for the
    // sched functions. The join completes all writes to `out` before it is returned, and makes
    // capturing by reference possible.
    std::thread([&] {
        out.thread = this_thread_id();
        out.grant = raise_this_thread(request);
        out.policy = sched_getscheduler(0);
        sched_param param{};
        sched_getparam(0, &param);
        out.priority = param.sched_priority;
        // On Linux the nice level belongs to the thread, so PRIO_PROCESS with a thread id reads
        // just this thread's.
        out.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(out.thread));
    }).join();
    return out;
}

// RLIMIT_RTTIME is lowered for the whole process by the RealtimeKit path; each test puts it back (as far
// as the process may).
class ThreadPriorityTest : public ::testing::Test {
  protected:
    void SetUp() override { getrlimit(RLIMIT_RTTIME, &saved_); }
    // An unprivileged process may lower its hard limit but not raise it again, so this restores
    // everything only with the right privilege.
    void TearDown() override { setrlimit(RLIMIT_RTTIME, &saved_); }

    test::PrivateBus bus_;

  private:
    rlimit saved_{};
};

// `expected` is the smaller of `asked` and `max_realtime`: asking for 4 gives 4 under a maximum of
// 20, and 2 under a maximum of 2.
struct RealtimeCase {
    const char* name;
    int max_realtime;
    std::int64_t rttime_max_us;
    int asked;
    int expected;
};

class RealtimeKitGrantTest : public ThreadPriorityTest, public ::testing::WithParamInterface<RealtimeCase> {};

TEST_P(RealtimeKitGrantTest, AsksForTheCallingThreadWithinTheServicesLimits) {
    const RealtimeCase& c = GetParam();
    ASSERT_TRUE(bus_.ok());
    FakeRealtimeKit kit(bus_.address(), {.max_realtime = c.max_realtime,
                                         .rttime_max_us = c.rttime_max_us,
                                         .min_nice = -15,
                                         .grant_realtime = true,
                                         .grant_nice = true});
    ASSERT_TRUE(kit.ok());
    PriorityRequest request;
    request.realtime_priority = c.asked;
    request.bus_address = bus_.address();
    // Leaves the service as the only route, so the result is the same where the process could set
    // a priority itself, as root can.
    request.direct = false;

    const Outcome out = raise_on_new_thread(request);

    EXPECT_EQ(out.grant.kind, PriorityGrant::Kind::Realtime);
    EXPECT_EQ(out.grant.route, PriorityGrant::Route::RealtimeKit);
    EXPECT_EQ(out.grant.level, c.expected);
    const auto requests = kit.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "MakeThreadRealtime");
    // The service must be told the id of the thread that is to be raised, not that of the process
    // or of the test's thread.
    EXPECT_EQ(requests[0].thread, out.thread);
    EXPECT_EQ(requests[0].level, c.expected);
    EXPECT_NE(requests[0].rttime_limit, RLIM_INFINITY);
    // The limit has to be in place before the request, not after the grant. In the second case
    // that means at most 50'000 microseconds at the moment the call arrives.
    EXPECT_LE(requests[0].rttime_limit, static_cast<rlim_t>(c.rttime_max_us));
}

INSTANTIATE_TEST_SUITE_P(Limits, RealtimeKitGrantTest,
                         ::testing::Values(RealtimeCase{"WithinTheMaximum", 20, 200'000, 4, 4},
                                           RealtimeCase{"CappedByTheMaximum", 2, 50'000, 4, 2}),
                         vesk::test::name_field);

TEST_F(ThreadPriorityTest, RefusedRealtimeFallsBackToTheNiceLevelRealtimeKitAllows) {
    ASSERT_TRUE(bus_.ok());
    struct Case {
        int min_nice;
        int expected;
    };
    // The wanted level is -11, held back by the lowest level the service allows: a minimum of -15
    // leaves -11, a minimum of -5 raises it to -5. Each round's fake is destroyed at the end of
    // the round, so the next one can take the name and starts with an empty record.
    for (const Case c : {Case{-15, -11}, Case{-5, -5}}) {
        FakeRealtimeKit kit(bus_.address(), {.max_realtime = 20,
                                             .rttime_max_us = 200'000,
                                             .min_nice = c.min_nice,
                                             .grant_realtime = false,
                                             .grant_nice = true});
        ASSERT_TRUE(kit.ok());
        PriorityRequest request;
        request.bus_address = bus_.address();
        request.direct = false;

        const Outcome out = raise_on_new_thread(request);

        EXPECT_EQ(out.grant.kind, PriorityGrant::Kind::Nice) << c.min_nice;
        EXPECT_EQ(out.grant.route, PriorityGrant::Route::RealtimeKit) << c.min_nice;
        EXPECT_EQ(out.grant.level, c.expected);
        const auto requests = kit.requests();
        // The refused real-time request comes first, so the nice request is at index 1.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].method, "MakeThreadHighPriority");
        EXPECT_EQ(requests[1].thread, out.thread);
        EXPECT_EQ(requests[1].level, c.expected);
    }
}

// A thread that must not become real-time (unbounded work) asks only for the nice level, even where
// real-time would be granted.
TEST_F(ThreadPriorityTest, WithoutARealtimePriorityOnlyTheNiceLevelIsAskedFor) {
    ASSERT_TRUE(bus_.ok());
    FakeRealtimeKit kit(bus_.address(), {.max_realtime = 20,
                                         .rttime_max_us = 200'000,
                                         .min_nice = -15,
                                         .grant_realtime = true,
                                         .grant_nice = true});
    ASSERT_TRUE(kit.ok());
    PriorityRequest request;
    request.bus_address = bus_.address();
    // Zero means no real-time is wanted. The fake would grant it, so the single recorded request
    // proves that it was not even tried.
    request.realtime_priority = 0;

    const Outcome out = raise_on_new_thread(request);

    EXPECT_EQ(out.grant.kind, PriorityGrant::Kind::Nice);
    EXPECT_EQ(out.grant.level, -11);
    // The kernel may report the reset-on-fork flag together with the policy, so it is masked out
    // before comparing.
    EXPECT_EQ(out.policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
    const auto requests = kit.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "MakeThreadHighPriority");
}

TEST_F(ThreadPriorityTest, EverythingRefusedLeavesTheThreadAsItWas) {
    ASSERT_TRUE(bus_.ok());
    FakeRealtimeKit kit(bus_.address(), {.max_realtime = 20,
                                         .rttime_max_us = 200'000,
                                         .min_nice = -15,
                                         .grant_realtime = false,
                                         .grant_nice = false});
    ASSERT_TRUE(kit.ok());
    PriorityRequest request;
    request.bus_address = bus_.address();
    request.direct = false;

    const Outcome out = raise_on_new_thread(request);

    EXPECT_EQ(out.grant.kind, PriorityGrant::Kind::Unchanged);
    EXPECT_EQ(out.policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
    // A new thread inherits its nice level, so this takes for granted that the tests themselves
    // run at 0.
    EXPECT_EQ(out.nice, 0);
    // Both steps were attempted, real-time and then nice, before giving up.
    EXPECT_EQ(kit.requests().size(), 2u);
}

// Mirrors the kernel's rule so the test knows which outcome to expect: root may, and so may a
// process whose soft RLIMIT_RTPRIO reaches the priority. A limit of 10 allows priority 4, a limit
// of 0 does not.
bool may_set_realtime(int priority) {
    rlimit limit{};
    return geteuid() == 0 ||
           (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= static_cast<rlim_t>(priority));
}

// Without RealtimeKit (a bus where nobody owns its name, or no bus at all) the thread sets what the
// process may: real-time when RLIMIT_RTPRIO or root allows it, which CI has.
TEST_F(ThreadPriorityTest, WithoutRealtimeKitTheProcessSetsWhatItMay) {
    ASSERT_TRUE(bus_.ok());
    const test::TempDir nowhere;
    // The two addresses fail at different points: the first bus accepts the connection but has no
    // owner for the name, the second has no socket to connect to.
    for (const std::string& address : {bus_.address(), "unix:path=" + (nowhere / "no-bus").string()}) {
        PriorityRequest request;
        request.bus_address = address;

        const Outcome out = raise_on_new_thread(request);

        EXPECT_EQ(out.grant.route == PriorityGrant::Route::RealtimeKit, false) << address;
        if (may_set_realtime(request.realtime_priority)) {
            EXPECT_EQ(out.grant.kind, PriorityGrant::Kind::Realtime) << address;
            // Compared with the flag included: reset-on-fork must be set, so that children of the
            // thread do not inherit real-time scheduling.
            EXPECT_EQ(out.policy, SCHED_FIFO | SCHED_RESET_ON_FORK) << address;
            EXPECT_EQ(out.priority, request.realtime_priority) << address;
        } else {
            EXPECT_NE(out.grant.kind, PriorityGrant::Kind::Realtime) << address;
            EXPECT_EQ(out.policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER) << address;
            // Without real-time rights either a nice level or no change is acceptable. A claimed
            // nice level must be the one the kernel reports, since no fake stands in between here.
            if (out.grant.kind == PriorityGrant::Kind::Nice) {
                EXPECT_EQ(out.nice, out.grant.level) << address;
            }
        }
    }
}

}  // namespace
}  // namespace vesk::platform
