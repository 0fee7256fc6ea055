#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engines/queue.h"
#include "engines/service_connection.h"
#include "engines/session_writer.h"
#include "engines/task_group.h"

namespace vesk::engines {

// Hands what a connection's reader delivers on to a session's queue, each frame made into the session's
// item by `convert`; ends after the connection's end, or when the session's queue is gone.
template <class T, class Convert>
asio::awaitable<void> forward_service_frames(Receiver<ServiceFrame> from, Sender<T> to, Convert convert) {
    while (auto frame = co_await from.receive()) {
        const bool last = frame->is_end();
        T item = convert(std::move(*frame));
        if (!co_await to.send(std::move(item)) || last) {
            co_return;
        }
    }
    // The reader went away without saying how the connection ended.
    T dropped = convert(ServiceFrame(ServiceFrame::Kind::Dropped, {}, {}));
    co_await to.send(std::move(dropped));
}

// Everything a service session runs besides its own decisions: its helper tasks (forwarders, clocks, a
// pending reconnection), and for each connection it takes over the task that hands the reader's frames on
// and the writer. All of them belong to the session and end with it, as do the sockets. Use it on the
// session's strand only, like TaskGroup.
class SessionTasks {
  public:
    explicit SessionTasks(asio::any_io_executor ex);
    SessionTasks(const SessionTasks&) = delete;
    SessionTasks& operator=(const SessionTasks&) = delete;
    ~SessionTasks();

    const asio::any_io_executor& executor() const { return ex_; }
    void spawn(asio::awaitable<void> task) { helpers_.spawn(std::move(task)); }
    // Cancels the helper tasks; each ends at its next wait.
    void stop_helpers() { helpers_.stop(); }

    // Takes over an acknowledged connection: its frames go on to `to` (made into items by `convert`) and a
    // SessionWriter starts on its socket. Dropping the returned queue makes the writer send what is queued
    // and close the socket.
    template <class T, class Convert>
    WriterHandle run_connection(ServiceConnection connection, Sender<T> to, Convert convert) {
        auto socket = connection.take_socket();
        spawn(forward_service_frames(connection.take_frames(), std::move(to), std::move(convert)));
        return start_writer(std::move(socket));
    }

    // Ends the session's tasks: the helpers at once; the writers, once every writer queue has been
    // dropped, after they have sent what was queued and closed their sockets, or when `flush` has passed.
    // Then every socket still open is aborted, which also ends its reader.
    asio::awaitable<void> close(std::chrono::milliseconds flush);

  private:
    WriterHandle start_writer(std::shared_ptr<WsConnection> socket);

    asio::any_io_executor ex_;
    TaskGroup helpers_;
    TaskGroup writers_;
    // Every writer holds a copy; the receiver ends when the last writer has finished.
    Sender<int> writers_running_;
    Receiver<int> writers_done_;
    std::vector<std::weak_ptr<WsConnection>> sockets_;
};

}  // namespace vesk::engines
