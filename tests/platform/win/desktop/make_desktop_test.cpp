// Which desktop the Windows program gets: its own on the user's window station, the headless one (with the
// log line that says why) in a window station that is not the user's, as a service has.
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/headless/headless_desktop.h"
#include "platform/win/win_desktop.h"
#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

TEST(MakeDesktop, TheUsersWindowStationGetsTheWindowsDesktop) {
    test::TempDir dir;
    const auto log = AppLog::open(dir / "falandro.log");
    const auto desktop = make_desktop(log);
    EXPECT_NE(dynamic_cast<win_backend::WinDesktop*>(desktop.get()), nullptr);
    EXPECT_EQ(test::read_text(dir / "falandro.log"), "");
}

TEST(MakeDesktop, AnotherWindowStationRunsHeadlessAndSaysWhy) {
    HWINSTA users = GetProcessWindowStation();
    HWINSTA other = CreateWindowStationW(L"falandro-service-test", 0, WINSTA_ALL_ACCESS, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(SetProcessWindowStation(other));
    test::TempDir dir;
    const auto log = AppLog::open(dir / "falandro.log");
    const auto desktop = make_desktop(log);
    SetProcessWindowStation(users);
    CloseWindowStation(other);
    EXPECT_NE(dynamic_cast<HeadlessDesktop*>(desktop.get()), nullptr);
    const std::string text = test::read_text(dir / "falandro.log");
    EXPECT_NE(text.find("aviso: a estação de janelas deste processo não é a do usuário (um serviço?); seguindo "
                        "sem ícone e sem atalhos"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace vesk::platform
