#include "engines/session_tasks.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::engines {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> run_writer(std::shared_ptr<WsConnection> socket, std::shared_ptr<StaleCounter> stale,
                                 Receiver<OutgoingFrame> frames, Sender<int> running) {
    SessionWriter writer(std::move(socket), std::move(stale));
    co_await writer.run(std::move(frames));
    running.reset();
}

}  // namespace

SessionTasks::SessionTasks(asio::any_io_executor ex) : ex_(ex), helpers_(ex), writers_(ex) {
    auto [running, done] = make_queue<int>(1);
    writers_running_ = std::move(running);
    writers_done_ = std::move(done);
}

SessionTasks::~SessionTasks() {
    helpers_.stop();
    for (auto& weak : sockets_) {
        if (auto socket = weak.lock()) {
            socket->abort("sessão encerrada");
        }
    }
    writers_.stop();
}

WriterHandle SessionTasks::start_writer(std::shared_ptr<WsConnection> socket) {
    // Sockets whose reader and writer have both ended are gone already.
    std::erase_if(sockets_, [](const std::weak_ptr<WsConnection>& weak) { return weak.expired(); });
    sockets_.push_back(socket);
    auto [tx, rx] = make_queue<OutgoingFrame>(kWriterQueueCapacity);
    auto stale = std::make_shared<StaleCounter>(0);
    writers_.spawn(run_writer(std::move(socket), stale, std::move(rx), writers_running_));
    return WriterHandle{std::move(tx), std::move(stale)};
}

asio::awaitable<void> SessionTasks::close(std::chrono::milliseconds flush) {
    helpers_.stop();
    // A peer that stopped reading would hold the writers for ever; the flush bounds them.
    writers_running_.reset();
    asio::steady_timer deadline(ex_, flush);
    co_await (writers_done_.receive() || deadline.async_wait(asio::use_awaitable));
    // Whatever is still pending on a socket (a stuck closing handshake, the reader) ends with it.
    for (auto& weak : std::exchange(sockets_, {})) {
        if (auto socket = weak.lock()) {
            socket->abort("sessão encerrada");
        }
    }
    writers_.stop();
}

}  // namespace vesk::engines
