// Message boxes of the Windows desktop: shown without holding the loop up, closed by the user's button,
// and closed by the program when it ends with one still open.
#include "platform/win/win_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <thread>

#include "support/poll.h"
#include "support/temp_dir.h"

namespace vesk::platform::win_backend {
namespace {

using namespace std::chrono_literals;

HWND find_box(const wchar_t* title) {
    HWND box = FindWindowW(L"#32770", title);
    return box != nullptr && IsWindowVisible(box) ? box : nullptr;
}

class MessageBoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = WinDesktop::create(AppLog::open(dir / "falandro.log"));
        ASSERT_TRUE(created) << created.error();
        desktop = std::move(*created);
    }

    test::TempDir dir;
    std::unique_ptr<WinDesktop> desktop;
};

TEST_F(MessageBoxTest, TheLoopRunsOnWhileABoxIsOpenAndItsButtonClosesIt) {
    auto loop = desktop->loop();
    HWND box = nullptr;
    bool ran_after = false;
    loop->post([&] {
        desktop->show_message("Teste da tradução", "Atraso: 850 ms\nVocê disse: bom dia");
        // The next task runs while the box is up, on the same loop.
        loop->post([&] {
            if (!test::eventually([&] { return (box = find_box(L"Teste da tradu\u00e7\u00e3o")) != nullptr; }, 10s)) {
                loop->quit();
                return;
            }
            ran_after = true;
            EXPECT_EQ(desktop->message_boxes().open(), 1U);
            wchar_t text[200] = {};
            EnumChildWindows(
                box,
                [](HWND child, LPARAM out) -> BOOL {
                    wchar_t t[200] = {};
                    GetWindowTextW(child, t, 200);
                    if (std::wstring(t).find(L"Atraso") != std::wstring::npos) {
                        wcscpy(reinterpret_cast<wchar_t*>(out), t);
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(text));
            EXPECT_EQ(std::wstring(text), L"Atraso: 850 ms\nVoc\u00ea disse: bom dia");
            // The user's OK.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            EXPECT_TRUE(test::eventually([&] { return desktop->message_boxes().open() == 0; }, 10s));
            loop->quit();
        });
    });
    loop->run();
    EXPECT_TRUE(ran_after) << "no box appeared";
    EXPECT_EQ(find_box(L"Teste da tradu\u00e7\u00e3o"), nullptr);
}

TEST_F(MessageBoxTest, BoxesStillOpenCloseWithTheDesktop) {
    desktop->show_message("Falandro", "primeira");
    desktop->show_message("Falandro", "segunda");
    ASSERT_TRUE(test::eventually([] { return find_box(L"Falandro") != nullptr; }, 10s));
    desktop.reset();
    // A box that would not close would be left on its thread, and on the screen.
    EXPECT_TRUE(test::eventually([] { return find_box(L"Falandro") == nullptr; }, 5s));
}

}  // namespace
}  // namespace vesk::platform::win_backend
