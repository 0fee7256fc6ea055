/*
 * Runs the session writer against a fake sink and checks which frames leave, in what order, and
 * when the connection is closed. Most writer tests fill a queue, drop its sending end, let the
 * writer run dry under a frozen clock, and then read the sink and the stale counter both sides
 * share. The failure test starts a live writer instead and polls its queue until that reports
 * Closed. The remaining tests cover the opposite direction: turning a received message into a JSON
 * object and looking up its members.
 */
#include "engines/session_writer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/runtime.h"
#include "engines/service_message.h"
#include "support/case_name.h"

namespace vesk::engines {
namespace {

using namespace std::chrono_literals;

// Records what the writer sends; fails every send from `fail_from` on.
class RecordingSink : public FrameSink {
  public:
    // The size check comes before the push, so with `fail_from` at 1 the first text is stored and
    // the second returns false without being recorded. The lock is needed because the writer runs
    // on runtime threads while the test thread reads; nothing is awaited while it is held.
    asio::awaitable<bool> send_text(std::string text) override {
        std::lock_guard lock(mutex_);
        if (sent_.size() >= fail_from) {
            co_return false;
        }
        sent_.push_back(std::move(text));
        co_return true;
    }
    asio::awaitable<void> close() override {
        std::lock_guard lock(mutex_);
        ++closes_;
        co_return;
    }
    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }

    // Not covered by the mutex, so set it before a writer starts. The default lets every send
    // succeed.
    std::size_t fail_from = SIZE_MAX;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    int closes_ = 0;
};

class SessionWriterTest : public ::testing::Test {
  protected:
    // Queues the frames, ends the queue and runs the writer to its end with the clock frozen at `now`.
    void run_writer(std::vector<OutgoingFrame> frames, SteadyClock::time_point now) {
        auto [tx, rx] = make_queue<OutgoingFrame>(kWriterQueueCapacity);
        for (auto& f : frames) {
            // Nothing drains the queue until the writer starts below, so a test may pass at most
            // kWriterQueueCapacity frames. A failed ASSERT leaves only this helper; the calling
            // test goes on.
            ASSERT_EQ(tx.try_send(std::move(f)), SendResult::Sent);
        }
        tx.reset();
        SessionWriter writer(sink_, stale_, [now] { return now; });
        // Waiting here keeps the local writer alive while its coroutine runs and makes the sink
        // and the counter final before the test reads them.
        runtime_.start(writer.run(std::move(rx))).get();
    }

    Runtime runtime_{2};
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<StaleCounter> stale_ = std::make_shared<StaleCounter>(0);
    // Starts 100 s after the clock's epoch, so frames stamped a few seconds earlier still have
    // positive times.
    const SteadyClock::time_point t0_ = SteadyClock::time_point{} + 100s;
};

struct AgeCase {
    const char* name;
    std::chrono::microseconds age;
    FrameKind kind;
    bool sent;
};

class SessionWriterAge : public SessionWriterTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(SessionWriterAge, DropsOnlyDroppableFramesOlderThanOneSecond) {
    const auto& c = GetParam();
    // The frame is stamped t0 and the clock reads t0 + age, so the age is exact: 1,000,000 µs is
    // still sent, 1,000,001 µs is dropped.
    run_writer({OutgoingFrame("{\"a\":1}", t0_, c.kind)}, t0_ + c.age);
    EXPECT_EQ(sink_->sent().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(stale_->load(), c.sent ? 0u : 1u);
    EXPECT_EQ(sink_->closes(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, SessionWriterAge,
    ::testing::Values(AgeCase{"FreshDroppable", 0us, FrameKind::Droppable, true},
                      AgeCase{"DroppableAtExactlyOneSecond", 1000ms, FrameKind::Droppable, true},
                      AgeCase{"DroppableOneMicrosecondLate", 1000001us, FrameKind::Droppable, false},
                      AgeCase{"DroppableOneMillisecondLate", 1001ms, FrameKind::Droppable, false},
                      AgeCase{"OldControlFrame", 5s, FrameKind::Control, true}),
    vesk::test::name_field);

// With the clock at t0 the ages are 2, 0, 2, 3 and 0 s. Frames 1 and 4 are dropped; 3 is as old as
// 1 but is a control frame, so it goes out in its place.
TEST_F(SessionWriterTest, SendsInOrderSkippingStaleAndCounting) {
    run_writer(
        {OutgoingFrame("1", t0_ - 2s, FrameKind::Droppable), OutgoingFrame("2", t0_, FrameKind::Droppable),
         OutgoingFrame("3", t0_ - 2s, FrameKind::Control), OutgoingFrame("4", t0_ - 3s, FrameKind::Droppable),
         OutgoingFrame("5", t0_, FrameKind::Control)},
        t0_);
    EXPECT_EQ(sink_->sent(), (std::vector<std::string>{"2", "3", "5"}));
    EXPECT_EQ(stale_->load(), 2u);
    // Taking the notice also resets the counter, so the same drops are not reported twice.
    EXPECT_EQ(take_stale_notice(*stale_), "rede lenta: 2 frame(s) velho(s) descartado(s) antes do envio");
    EXPECT_EQ(stale_->load(), 0u);
    EXPECT_EQ(take_stale_notice(*stale_), std::nullopt);
}

TEST_F(SessionWriterTest, StopsSilentlyWhenASendFailsAndThenRefusesFrames) {
    sink_->fail_from = 1;
    auto handle = start_session_writer(runtime_.executor(), sink_);
    EXPECT_EQ(queue_frame(handle.frames, "ok", FrameKind::Control), SendResult::Sent);
    EXPECT_EQ(queue_frame(handle.frames, "fails", FrameKind::Control), SendResult::Sent);
    // Once the writer has stopped its queue is gone: the session sees Closed.
    SendResult r = SendResult::Sent;
    // The writer stops at its own pace, so early tries may still be accepted. Polling gives it
    // about a second; the accepted late frames must not reach the sink.
    for (int i = 0; i < 200 && r != SendResult::Closed; ++i) {
        std::this_thread::sleep_for(5ms);
        r = queue_frame(handle.frames, "late", FrameKind::Control);
    }
    EXPECT_EQ(r, SendResult::Closed);
    EXPECT_EQ(sink_->sent(), std::vector<std::string>{"ok"});
    EXPECT_EQ(sink_->closes(), 0);  // a broken connection is not closed politely
}

TEST_F(SessionWriterTest, QueueHoldsSixtyFourFrames) {
    auto [tx, rx] = make_queue<OutgoingFrame>(kWriterQueueCapacity);
    for (std::size_t i = 0; i < kWriterQueueCapacity; ++i) {
        ASSERT_EQ(queue_frame(tx, "x", FrameKind::Droppable, t0_), SendResult::Sent);
    }
    EXPECT_EQ(queue_frame(tx, "x", FrameKind::Droppable, t0_), SendResult::Full);
    // The queue is still full here, yet closing the receiver changes the answer from Full to
    // Closed.
    rx.close();
    EXPECT_EQ(queue_frame(tx, "x", FrameKind::Droppable, t0_), SendResult::Closed);
}

struct MessageCase {
    const char* name;
    WsMessage message;
    std::optional<std::string> type;  // nullopt: nothing read
};

class ServiceMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ServiceMessage, ReadsObjectsFromTextAndBinaryFrames) {
    const auto read = read_service_message(GetParam().message);
    ASSERT_EQ(read.has_value(), GetParam().type.has_value());
    if (read) {
        EXPECT_EQ(member(*read, "type").get<std::string>(), *GetParam().type);
        EXPECT_TRUE(member(*read, "missing").is_null());
    }
}

using Kind = WsMessage::Kind;
// An array and a bare string are valid JSON but still give nothing, because only objects count.
// The bytes 0xff 0xfe are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Frames, ServiceMessage,
    ::testing::Values(MessageCase{"TextObject", WsMessage(Kind::Text, R"({"type":"a"})"), "a"},
                      MessageCase{"BinaryObject", WsMessage(Kind::Binary, R"({"type":"b"})"), "b"},
                      MessageCase{"EmptyText", WsMessage(Kind::Text, ""), std::nullopt},
                      MessageCase{"CutJson", WsMessage(Kind::Text, "{\"type\":"), std::nullopt},
                      MessageCase{"Array", WsMessage(Kind::Text, "[1,2]"), std::nullopt},
                      MessageCase{"JsonString", WsMessage(Kind::Text, "\"type\""), std::nullopt},
                      MessageCase{"BinaryThatIsNotText", WsMessage(Kind::Binary, "\xff\xfe"), std::nullopt}),
    vesk::test::name_field);

TEST(ServiceMessageTest, MemberOfANonObjectIsNull) {
    EXPECT_TRUE(member(nlohmann::json::array({1}), "type").is_null());
    EXPECT_TRUE(member(nlohmann::json(), "type").is_null());
}

}  // namespace
}  // namespace vesk::engines
