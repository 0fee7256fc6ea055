#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/guarded.h"
#include "common/win/wide.h"
#include "platform/instance_control.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/win/child.h"
#include "platform/win/control_pipe.h"
#include "support/temp_dir.h"
#include "common/utf8_path.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A translator running in another process with `config` (tests/tools/win_child.cpp "hold").
struct HoldingChild {
    std::filesystem::path report;
    ProcessId pid = 0;

    HoldingChild(const std::filesystem::path& config, const std::filesystem::path& report_path)
        : report(report_path) {
        auto started = spawn_program(test::child_program(), {"hold", utf8(config), utf8(report)});
        EXPECT_TRUE(started) << (started ? "" : started.error());
        pid = started.value_or(0);
        EXPECT_TRUE(test::eventually([&] { return text().starts_with("ready\n"); })) << text();
    }
    std::string text() const { return files::read(report).value_or(""); }
};

// A second start with the same folder is refused while the first runs, in another process as in this one,
// whichever way the folder is written; the commands reach the running one through its pipe and stop once it
// has gone.
TEST(WindowsInstance, OnePerFolderAndRequestsReachTheRunningOne) {
    test::TempDir dir;
    const auto config = dir.path() / path_from_utf8("configuração ñ");
    std::filesystem::create_directories(config);
    HoldingChild child(config, dir / "relato.txt");

    EXPECT_EQ(running_instance(config), child.pid);
    const std::string refused =
        "o Falandro já está rodando com esta configuração (processo " + std::to_string(child.pid) + ")";
    for (const auto& same :
         {config, config / "", config / ".", dir.path() / path_from_utf8("CONFIGURAÇÃO Ñ")}) {
        auto second = InstanceLock::acquire(same);
        ASSERT_FALSE(second) << utf8(same);
        EXPECT_EQ(second.error(), refused);
    }
    EXPECT_TRUE(InstanceLock::acquire(dir / "outra")) << "another folder is another instance";

    for (const auto request :
         {InstanceRequest::ToggleTranslation, InstanceRequest::ToggleMute, InstanceRequest::TranslationTest,
          InstanceRequest::ShowWindow, InstanceRequest::Quit}) {
        const auto sent = send_to_running_instance(config, request);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    }
    EXPECT_TRUE(test::wait_for_exit(child.pid));
    EXPECT_EQ(child.text(), "ready\ntoggle\nmute\ntest\nshow\nquit\n");

    EXPECT_EQ(running_instance(config), std::nullopt);
    const auto nobody = send_to_running_instance(config, InstanceRequest::ToggleMute);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), "o Falandro não está rodando com esta configuração");
    EXPECT_TRUE(InstanceLock::acquire(config));
}

// A translator that was killed (or crashed) holds nothing: the next start gets the lock.
TEST(WindowsInstance, AKilledHolderLeavesNoLock) {
    test::TempDir dir;
    HoldingChild child(dir.path(), dir / "relato.txt");
    ASSERT_FALSE(InstanceLock::acquire(dir.path()));
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid));
    ASSERT_NE(process, nullptr);
    ::TerminateProcess(process, 9);
    ::WaitForSingleObject(process, 30000);
    ::CloseHandle(process);
    auto next = InstanceLock::acquire(dir.path(), 10s);
    EXPECT_TRUE(next) << (next ? "" : next.error());
    EXPECT_EQ(running_instance(dir.path()), current_process_id());
}

// Within one process too (a thread's mutex would let its owner in twice), and a restart waits for the
// instance it replaces.
TEST(WindowsInstance, InProcessSecondIsRefusedAndARestartWaits) {
    test::TempDir dir;
    auto first = std::make_optional(InstanceLock::acquire(dir.path()).value());
    EXPECT_EQ(running_instance(dir.path()), current_process_id());
    EXPECT_FALSE(InstanceLock::acquire(dir.path()));
    std::jthread leaver([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    auto second = InstanceLock::acquire(dir.path(), 10s);
    ASSERT_TRUE(second) << second.error();
    leaver.join();
    EXPECT_FALSE(InstanceLock::acquire(dir.path()));
}

// Whatever else reaches the pipe (another program's bytes, a line too long, a client that never writes)
// is dropped and does not hold up the next request.
TEST(WindowsInstance, UnknownBytesAndSilentClientsAreIgnored) {
    test::TempDir dir;
    Guarded<std::vector<InstanceRequest>> received;
    InstanceControl control(dir.path(), [&](InstanceRequest r) { received.lock()->push_back(r); });
    const std::wstring pipe_name = win_backend::control_pipe_name(dir.path());
    // The listener takes one client at a time: wait for its turn.
    const auto open_pipe = [&] {
        HANDLE pipe = ::CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        for (int i = 0; pipe == INVALID_HANDLE_VALUE && i < 20; ++i) {
            ::WaitNamedPipeW(pipe_name.c_str(), 5000);
            pipe = ::CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        }
        return pipe;
    };
    const auto write_raw = [&](std::string_view bytes) {
        HANDLE pipe = open_pipe();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        ::FlushFileBuffers(pipe);
        ::CloseHandle(pipe);
    };
    write_raw("desconhecido\n");
    write_raw("toggle");  // no line end: cut off
    write_raw(std::string(200, 't') + "\n");
    write_raw(std::string_view("\0\xff\n", 3));
    HANDLE silent = open_pipe();
    ASSERT_NE(silent, INVALID_HANDLE_VALUE);
    const auto sent = send_to_running_instance(dir.path(), InstanceRequest::ToggleMute);
    ::CloseHandle(silent);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(test::eventually([&] { return !received.lock()->empty(); }));
    EXPECT_EQ(*received.lock(), std::vector<InstanceRequest>{InstanceRequest::ToggleMute});
}

}  // namespace
}  // namespace vesk::platform
