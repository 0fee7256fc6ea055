#include "platform/win/control_pipe.h"

#include <windows.h>

#include "common/win/owner_only.h"
#include "common/win/wide.h"
#include "platform/win/instance_names.h"

namespace vesk::platform::win_backend {

namespace {

using win::UniqueHandle;

constexpr DWORD kMaxRequestBytes = 64;
// A client that connects and says nothing is let go after this, so the next one gets through.
constexpr DWORD kReadWaitMs = 2000;

HANDLE create_instance(const std::wstring& name, bool first) {
    return ::CreateNamedPipeW(
        name.c_str(),
        PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kMaxRequestBytes,
        0, const_cast<SECURITY_ATTRIBUTES*>(win::owner_only_attributes()));
}

// Waits for an overlapped operation to finish, for the stop event or for the time to run out; false when
// it did not finish (the operation is then cancelled and over).
bool finish(HANDLE pipe, OVERLAPPED& ov, HANDLE stop, DWORD wait_ms, DWORD& transferred) {
    const HANDLE events[] = {ov.hEvent, stop};
    const DWORD rc = ::WaitForMultipleObjects(2, events, FALSE, wait_ms);
    if (rc != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        ::GetOverlappedResult(pipe, &ov, &transferred, TRUE);
        return false;
    }
    return ::GetOverlappedResult(pipe, &ov, &transferred, FALSE) != 0;
}

}  // namespace

std::wstring control_pipe_name(const std::filesystem::path& config_dir) {
    return L"\\\\.\\pipe\\" + instance_name(config_dir);
}

std::optional<std::string_view> first_word(std::string_view bytes) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    auto word = bytes.substr(0, end);
    if (!word.empty() && word.back() == '\r') {
        word.remove_suffix(1);
    }
    return word;
}

struct ControlPipe::State {
    std::function<void(std::string_view)> on_word;
    std::wstring name;
    UniqueHandle pipe;
    UniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle io_event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    // One client after another on the one instance: connect, read its line, let it go.
    void serve() {
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = io_event.get();
            ::ResetEvent(io_event.get());
            DWORD transferred = 0;
            bool connected = ::ConnectNamedPipe(pipe.get(), &ov) != 0;
            if (!connected) {
                const DWORD error = ::GetLastError();
                if (error == ERROR_PIPE_CONNECTED) {
                    connected = true;
                } else if (error == ERROR_IO_PENDING) {
                    connected = finish(pipe.get(), ov, stop.get(), INFINITE, transferred);
                } else {
                    // A failure that would repeat at once: pause rather than spin.
                    ::WaitForSingleObject(stop.get(), 200);
                }
            }
            if (::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) {
                return;
            }
            if (connected) {
                read_one();
            }
            ::DisconnectNamedPipe(pipe.get());
        }
    }

    void read_one() {
        std::string bytes;
        char buffer[kMaxRequestBytes];
        while (bytes.size() < kMaxRequestBytes && bytes.find('\n') == std::string::npos) {
            OVERLAPPED ov{};
            ov.hEvent = io_event.get();
            ::ResetEvent(io_event.get());
            DWORD n = 0;
            const auto want = static_cast<DWORD>(kMaxRequestBytes - bytes.size());
            bool done = ::ReadFile(pipe.get(), buffer, want, &n, &ov) != 0;
            if (!done && ::GetLastError() == ERROR_IO_PENDING) {
                done = finish(pipe.get(), ov, stop.get(), kReadWaitMs, n);
            }
            // A client that closes ends its request (ERROR_BROKEN_PIPE); so does silence.
            if (!done || n == 0) {
                break;
            }
            bytes.append(buffer, n);
        }
        if (const auto word = first_word(bytes)) {
            on_word(*word);
        }
    }
};

ControlPipe::ControlPipe(const std::filesystem::path& config_dir,
                         std::function<void(std::string_view)> on_word)
    : state_(std::make_unique<State>()) {
    state_->on_word = std::move(on_word);
    state_->name = control_pipe_name(config_dir);
    // Created here, not on the thread: a request sent once the constructor returns finds the pipe.
    state_->pipe = UniqueHandle(create_instance(state_->name, true));
    if (state_->pipe && state_->stop && state_->io_event) {
        thread_ = std::jthread([state = state_.get()] { state->serve(); });
    }
}

ControlPipe::~ControlPipe() {
    if (thread_.joinable()) {
        ::SetEvent(state_->stop.get());
        thread_.join();
    }
}

bool ControlPipe::listening() const {
    return thread_.joinable();
}

std::expected<void, std::pair<SendFailure, std::string>> send_word(const std::filesystem::path& config_dir,
                                                                   std::string_view word) {
    const std::wstring name = control_pipe_name(config_dir);
    UniqueHandle pipe;
    // The listener serves one client at a time; a busy pipe frees up within its read wait.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Identification only: the listener may learn who we are, never act as us.
        pipe = UniqueHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) {
            break;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return std::unexpected(std::pair{SendFailure::NotListening, win::system_message(error)});
        }
        if (error != ERROR_PIPE_BUSY) {
            return std::unexpected(std::pair{SendFailure::Failed, win::system_message(error)});
        }
        ::WaitNamedPipeW(name.c_str(), kReadWaitMs * 2);
    }
    if (!pipe) {
        return std::unexpected(std::pair{SendFailure::Failed, win::system_message(ERROR_PIPE_BUSY)});
    }
    const std::string line = std::string(word) + "\n";
    DWORD written = 0;
    if (::WriteFile(pipe.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) == 0 ||
        written != line.size()) {
        return std::unexpected(std::pair{SendFailure::Failed, win::system_message(::GetLastError())});
    }
    // Returns once the listener has read the line: the running instance has the request when we report it
    // sent.
    ::FlushFileBuffers(pipe.get());
    return {};
}

}  // namespace vesk::platform::win_backend
