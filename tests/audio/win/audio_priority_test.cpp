/*
 * Runs two threads, one after the other, through the raise to the real-time class and checks that
 * the log tells of it a single time. The log is set before they start and taken away before the
 * file is read back.
 */
#include "audio/audio_priority.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/stream_options.h"
#include "common/files.h"
#include "support/temp_dir.h"

namespace vesk::audio {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted too.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Every audio thread joins the "Pro Audio" class; the run's log hears of it once.
TEST(AudioPriority, AudioThreadsJoinProAudioAndTheLogSaysSoOnce) {
    if (!realtime_priority_enabled()) {
        GTEST_SKIP() << "VESK_MMCSS=off in this environment";
    }
    const test::TempDir dir;
    set_priority_log(AppLog::open(dir / "falandro.log"));
    for (int i = 0; i < 2; ++i) {
        std::thread([] { raise_audio_thread(); }).join();
    }
    set_priority_log(nullptr);
    const auto log = files::read(dir / "falandro.log");
    ASSERT_TRUE(log);
    EXPECT_EQ(count(*log, "prioridade do áudio: "), 1u) << *log;
    // Together the two counts say that the one line written is the one reporting success.
    EXPECT_EQ(count(*log, "prioridade do áudio: MMCSS \"Pro Audio\""), 1u) << *log;
}

}  // namespace
}  // namespace vesk::audio
