/*
 * Carries requests from a later command to the running program. On the running side, words
 * arriving on the pipe are turned back into requests through kWords, and close requests from the
 * system become Quit; both end in the same callback. The sending side looks up its word in the
 * same table, so the two directions can't disagree, and asks for the lock holder's process id only
 * to choose the error text.
 */
#include "platform/instance_control.h"

#include <array>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/win/close_requests.h"
#include "platform/win/control_pipe.h"

namespace vesk::platform {

namespace {

// The words on the control pipe, one per request.
constexpr std::array<std::pair<InstanceRequest, std::string_view>, 5> kWords = {{
    {InstanceRequest::Quit, "quit"},
    {InstanceRequest::ToggleTranslation, "toggle"},
    {InstanceRequest::ToggleMute, "mute"},
    {InstanceRequest::TranslationTest, "test"},
    {InstanceRequest::ShowWindow, "show"},
}};

}  // namespace

struct InstanceControl::Impl {
    Impl(const std::filesystem::path& config_dir, std::function<void(InstanceRequest)> on_request)
        : pipe(config_dir,
               [on_request](std::string_view word) {
                   for (const auto& [request, known] : kWords) {
                       // The match is exact: "mute" gives ToggleMute, while "Mute" matches no row
                       // and is dropped without calling back.
                       if (word == known) {
                           on_request(request);
                           return;
                       }
                   }
               }),
          // `taskkill` without /F, the end of the session and a console's Ctrl+C leave as "Sair" does.
          close([on_request] { on_request(InstanceRequest::Quit); }) {}
    win_backend::ControlPipe pipe;
    win_backend::CloseRequests close;
};

InstanceControl::InstanceControl(const std::filesystem::path& config_dir,
                                 std::function<void(InstanceRequest)> on_request)
    : impl_(std::make_unique<Impl>(config_dir, std::move(on_request))) {}

// Defaulted here, where Impl is a complete type, because destroying the pointer to it needs the
// full definition.
InstanceControl::~InstanceControl() = default;

std::expected<void, std::string> send_to_running_instance(const std::filesystem::path& config_dir,
                                                          InstanceRequest request) {
    std::string_view word;
    // A request without a row would leave the word empty, so a new InstanceRequest value needs one
    // in kWords.
    for (const auto& [known_request, known] : kWords) {
        if (known_request == request) {
            word = known;
        }
    }
    const auto sent = win_backend::send_word(config_dir, word);
    if (sent) {
        return {};
    }
    const auto pid = running_instance(config_dir);
    // "Not running" needs both signs: no listener on the pipe and no holder of the lock. If a
    // holder exists, say process 4120, it runs but could not be reached, so the text below names
    // 4120 and the cause.
    if (sent.error().first == win_backend::SendFailure::NotListening && !pid) {
        return std::unexpected(std::string("o Falandro não está rodando com esta configuração"));
    }
    return std::unexpected(pid ? "não deu para avisar o Falandro (processo " + std::to_string(*pid) +
                                     "): " + sent.error().second
                               : "não deu para avisar o Falandro: " + sent.error().second);
}

// Nothing to prepare: no signals to route on Windows.
void prepare_instance_control_at_start() {}
void prepare_instance_control_before_threads() {}

}  // namespace vesk::platform
