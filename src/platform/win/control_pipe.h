#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::platform::win_backend {

// The pipe a running instance listens on: "\\.\pipe\falandro-<hash>" (the hash of instance_names.h).
std::wstring control_pipe_name(const std::filesystem::path& config_dir);

// What travels on the pipe: one word and a line break per connection ("toggle\n"). The listener reads
// only the first line; a word it does not know is ignored.
std::optional<std::string_view> first_word(std::string_view bytes);

// Listens on the pipe from a thread of its own and hands every word received to `on_word` there. The
// pipe is the current user's only and takes no remote clients; it exists from the constructor's return
// until the destructor, which stops and joins the thread.
class ControlPipe {
  public:
    ControlPipe(const std::filesystem::path& config_dir, std::function<void(std::string_view)> on_word);
    ~ControlPipe();
    ControlPipe(const ControlPipe&) = delete;
    ControlPipe& operator=(const ControlPipe&) = delete;

    // Whether the pipe could be created (another process may own the name).
    bool listening() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::jthread thread_;
};

// Writes one word to the pipe of the instance running with `config_dir`. Not found = nobody listens.
enum class SendFailure { NotListening, Failed };
std::expected<void, std::pair<SendFailure, std::string>> send_word(const std::filesystem::path& config_dir,
                                                                   std::string_view word);

}  // namespace vesk::platform::win_backend
