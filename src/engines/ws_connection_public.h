#pragma once

// The public half of WsConnection, the same over either backend: each call hops onto the connection's
// strand and runs the Impl's own step there. Included once, by the backend's source, after its Impl.
// The Impl provides: strand, do_read(), do_write(text), do_close(), do_abort(reason), and, under
// error_mutex, error, end and close_reason.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/mutex.h"
#include "engines/ws_connection.h"

namespace vesk::engines {

WsConnection::~WsConnection() = default;

asio::awaitable<std::optional<WsMessage>> WsConnection::read() {
    auto impl = impl_;
    co_return co_await asio::co_spawn(impl->strand, impl->do_read(), asio::use_awaitable);
}

asio::awaitable<bool> WsConnection::send_text(std::string text) {
    auto impl = impl_;
    co_return co_await asio::co_spawn(impl->strand, impl->do_write(std::move(text)), asio::use_awaitable);
}

asio::awaitable<void> WsConnection::close() {
    auto impl = impl_;
    co_await asio::co_spawn(impl->strand, impl->do_close(), asio::use_awaitable);
}

void WsConnection::abort(std::string reason) {
    asio::post(impl_->strand,
               [impl = impl_, reason = std::move(reason)]() mutable { impl->do_abort(std::move(reason)); });
}

std::string WsConnection::last_error() const {
    MutexLock lock(impl_->error_mutex);
    return impl_->error;
}

WsConnection::ReadEnd WsConnection::read_end() const {
    MutexLock lock(impl_->error_mutex);
    return impl_->end;
}

std::string WsConnection::close_reason() const {
    MutexLock lock(impl_->error_mutex);
    return impl_->close_reason;
}

}  // namespace vesk::engines
