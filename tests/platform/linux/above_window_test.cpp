// On Wayland a window cannot ask to stay above the others: where the compositor offers the layer-shell
// protocol (KDE Plasma, wlroots desktops) the captions become an overlay layer surface at their place;
// where it does not (GNOME), the log says what to do instead. Each case runs a headless compositor of its
// own and reads, from the compositor's side, what the window became.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

struct Compositor {
    const char* text;
    const char* program;
    const char* probe_says;      // the start of the probe's answer
    const char* compositor_log;  // what the compositor logs of the window, when it tells
};

const Compositor kCompositors[] = {
    // wlroots: the surface on the overlay layer (3), anchored top and left (1 | 4), the captions' size, and
    // the captions' place on a 1280 x 720 monitor as its top and left margins.
    {"sway speaks layer-shell", "/usr/bin/sway", "layer\n",
     "new layer surface: namespace falandro layer 3 anchor 5 size 660x200 margin 448,0,0,310,"},
    {"weston does not", "/usr/bin/weston",
     "refused aviso: este desktop Wayland não deixa o Falandro manter \"Falandro — Legendas\" acima das "
     "outras "
     "janelas (não oferece o protocolo layer-shell, como o GNOME); use o \"sempre no topo\" do próprio "
     "desktop",
     ""},
};

class AboveWindowTest : public ::testing::TestWithParam<Compositor> {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(GetParam().program)) {
            GTEST_SKIP() << GetParam().program << " is missing (scripts/install-deps)";
        }
        runtime = dir / "run";
        std::filesystem::create_directory(runtime);
        // sway refuses to run as root: there it runs as nobody, who must reach its folders.
        if (::geteuid() == 0) {
            ::chmod(dir.path().c_str(), 0755);
            ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
        }
        ::chmod(runtime.c_str(), 0700);
        test::write_text(dir / "sway.conf", "");
        ::chmod((dir / "sway.conf").c_str(), 0644);
    }

    std::unique_ptr<test::ChildProcess> start_compositor() const {
        test::ProcessOptions o;
        o.env = {{"XDG_RUNTIME_DIR", runtime.string()},
                 {"HOME", dir.path().string()},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WLR_BACKENDS", "headless"},
                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                 {"WLR_RENDERER", "pixman"}};
        o.cwd = dir.path();
        o.timeout = 60s;
        std::vector<std::string> args;
        std::string program = GetParam().program;
        if (program.ends_with("sway")) {
            args = {"-c", (dir / "sway.conf").string(), "-d"};
            if (::geteuid() == 0) {
                args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
                program = "/usr/bin/setpriv";
            }
        } else {
            args = {"--backend=headless-backend.so", "--socket=wayland-1", "--idle-time=0"};
        }
        return std::make_unique<test::ChildProcess>(program, args, o);
    }

    static constexpr uid_t kNobody = 65534;
    test::TempDir dir;
    std::filesystem::path runtime;
};

TEST_P(AboveWindowTest, CaptionsBecomeAnOverlayWhereTheCompositorOffersIt) {
    auto compositor = start_compositor();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(runtime / "wayland-1"); }, 20s, 50ms));

    test::ProcessOptions o;
    o.env = {{"XDG_RUNTIME_DIR", runtime.string()},
             {"WAYLAND_DISPLAY", "wayland-1"},
             {"GDK_BACKEND", "wayland"},
             {"DISPLAY", std::nullopt},
             // What the toolkit keeps for the life of the process is not the window's.
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    o.timeout = 30s;
    const auto probe = test::run_process(ABOVE_WINDOW_PROBE, {"1000"}, o);
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out.rfind(GetParam().probe_says, 0), 0U) << probe.out << probe.err;

    compositor->signal(SIGTERM);
    const auto ended = compositor->wait();
    if (*GetParam().compositor_log != '\0') {
        EXPECT_NE(ended.err.find(GetParam().compositor_log), std::string::npos) << ended.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Compositors, AboveWindowTest, ::testing::ValuesIn(kCompositors),
                         [](const auto& param_info) {
                             return test::case_name(param_info.param.text, param_info.index);
                         });

}  // namespace
}  // namespace vesk::platform
