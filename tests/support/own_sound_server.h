#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/sound_server.h"

namespace vesk::test {

// A fixture on a sound server of the test's own (see PrivateSoundServer), skipped where the shared one,
// which it is modelled on, is missing. A fixture that adds set-up calls this SetUp first and stops when
// `set_up_stopped()`.
class OwnSoundServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = sound_server_unavailable()) {
            GTEST_SKIP() << *why;
        }
        server = std::make_unique<PrivateSoundServer>(VESK_SOURCE_DIR "/scripts/sound-server");
        ASSERT_TRUE(server->started());
    }

    bool set_up_stopped() const { return IsSkipped() || HasFatalFailure(); }

    std::unique_ptr<PrivateSoundServer> server;
};

}  // namespace vesk::test
