#include "engines/ws_connection.h"

#include <windows.h>
#include <winhttp.h>

#include <array>
#include <atomic>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/mutex.h"
#include "common/win/http_client_win.h"
#include "common/win/wide.h"
#include "engines/ws_handshake_refusal.h"

namespace vesk::engines {

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
namespace winhttp = vesk::http::win;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr DWORD kChunkBytes = 64 * 1024;
// Enough of a refusal's body for its reason; the rest is never shown.
constexpr std::size_t kMaxRefusalRead = 64 * 1024;

// What one WinHTTP completion reported.
struct Completion {
    DWORD status = 0;  // WINHTTP_CALLBACK_STATUS_*
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;

    bool failed() const { return status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR; }
    static Completion cancelled() {
        return {WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, ERROR_WINHTTP_OPERATION_CANCELLED, 0,
                WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE};
    }
};

// Which waiting operation a completion ends: WinHTTP allows one of each at a time on a WebSocket.
enum class Op { Handshake, Read, Write, Close };

using Channel = asio::experimental::channel<void(boost::system::error_code, Completion)>;

}  // namespace

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
    // What WinHTTP's callbacks reach. It outlives the connection until the last handle has closed, because
    // WinHTTP may still write into the buffers (and call back) for an operation the connection gave up on.
    struct Bridge {
        struct Context {
            Bridge* bridge;
            bool socket;  // the WebSocket handle; otherwise the upgrade request
        };
        std::weak_ptr<Impl> impl;
        // One for the connection, one for each handle that carries a context: the last release frees it.
        std::atomic<int> references{1};
        std::atomic<DWORD> secure_flags{0};
        Context request_context{this, false};
        Context socket_context{this, true};
        std::array<char, kChunkBytes> read_chunk{};
        std::string write_payload;

        void release() {
            if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                delete this;
            }
        }
    };

    explicit Impl(const asio::any_io_executor& ex)
        : strand(asio::make_strand(ex)),
          handshake_events(strand, 2),
          read_events(strand, 2),
          write_events(strand, 2),
          close_events(strand, 2),
          idle_timer(strand) {}

    ~Impl() {
        close_handles();
        bridge->release();
    }

    Strand strand;
    Bridge* bridge = new Bridge;
    // On the strand (and in the destructor, when nothing else holds the connection).
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    HINTERNET socket = nullptr;
    Channel handshake_events;
    Channel read_events;
    Channel write_events;
    Channel close_events;
    std::array<bool, 4> pending{};
    bool connecting = true;
    bool connect_timed_out = false;
    bool close_sent = false;
    asio::steady_timer idle_timer;
    Clock::time_point last_received{};

    mutable Mutex error_mutex;
    std::string error VESK_GUARDED_BY(error_mutex);
    WsConnection::ReadEnd end VESK_GUARDED_BY(error_mutex) = WsConnection::ReadEnd::Open;
    std::string close_reason VESK_GUARDED_BY(error_mutex);
    WsLiveness liveness;
    // Set by abort() on the strand; pending operations fail with this reason instead of their own.
    std::optional<std::string> aborted;

    static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                   DWORD info_length) {
        auto* target = reinterpret_cast<Bridge::Context*>(context);
        if (target == nullptr) {
            return;  // the session and connect handles
        }
        Bridge* bridge = target->bridge;
        if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
            bridge->release();  // the handle's last call
            return;
        }
        if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
            bridge->secure_flags.fetch_or(*static_cast<const DWORD*>(info));
            return;
        }
        Completion done;
        done.status = status;
        Op op = Op::Handshake;
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
                if (target->socket) {
                    const auto& socket_status = *static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
                    done.bytes = socket_status.dwBytesTransferred;
                    done.type = socket_status.eBufferType;
                    op = status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ? Op::Read : Op::Write;
                } else {
                    done.bytes = info_length;  // WinHttpReadData of a refusal's body
                }
                break;
            case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
                op = Op::Close;
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                if (target->socket) {
                    const auto& result = *static_cast<const WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
                    done.error = result.AsyncResult.dwError;
                    switch (result.Operation) {
                        case WINHTTP_WEB_SOCKET_SEND_OPERATION:
                            op = Op::Write;
                            break;
                        case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION:
                            op = Op::Read;
                            break;
                        default:
                            op = Op::Close;
                            break;
                    }
                } else {
                    done.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
                }
                break;
            default:
                return;
        }
        // WinHTTP calls from its own threads: the connection's state is touched on its strand only.
        if (auto impl = bridge->impl.lock()) {
            asio::post(impl->strand, [impl, op, done] { impl->complete(op, done); });
        }
    }

    Channel& channel(Op op) {
        switch (op) {
            case Op::Handshake:
                return handshake_events;
            case Op::Read:
                return read_events;
            case Op::Write:
                return write_events;
            case Op::Close:
                break;
        }
        return close_events;
    }

    // On the strand. A waiting operation is resumed once: by its completion or by an abort, whichever comes
    // first; the other is dropped.
    void complete(Op op, const Completion& done) {
        auto& waiting = pending[static_cast<std::size_t>(op)];
        if (!waiting) {
            return;
        }
        waiting = false;
        channel(op).try_send(boost::system::error_code{}, done);
    }

    asio::awaitable<Completion> wait(Op op) {
        auto [ec, done] = co_await channel(op).async_receive(kTuple);
        if (ec) {
            co_return Completion::cancelled();
        }
        co_return done;
    }

    void set_failure(WsConnection::ReadEnd how, std::string text) {
        MutexLock lock(error_mutex);
        end = how;
        error = std::move(text);
    }

    void set_end(WsConnection::ReadEnd how, std::string reason) {
        MutexLock lock(error_mutex);
        end = how;
        close_reason = std::move(reason);
    }

    void set_error(std::string text) {
        MutexLock lock(error_mutex);
        error = std::move(text);
    }

    WsConnection::ReadEnd current_end() const {
        MutexLock lock(error_mutex);
        return end;
    }

    void close_handles() {
        for (HINTERNET* handle : {&socket, &request, &connection, &session}) {
            if (*handle != nullptr) {
                WinHttpCloseHandle(*handle);
                *handle = nullptr;
            }
        }
    }

    // Counts a handle that carries a context before WinHTTP may call back with it.
    bool give_context(HINTERNET handle, Bridge::Context* context) {
        bridge->references.fetch_add(1, std::memory_order_relaxed);
        auto value = reinterpret_cast<DWORD_PTR>(context);
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof(value))) {
            bridge->release();
            return false;
        }
        return true;
    }

    // Why the opening handshake failed, named by the step as the other system's connection names it.
    std::string handshake_failure(DWORD code) const {
        if (connect_timed_out) {
            return "connect: tempo esgotado";
        }
        switch (winhttp::classify(code)) {
            case winhttp::ErrorClass::Tls: {
                const auto flags = winhttp::secure_failure_text(bridge->secure_flags.load());
                return "tls: " + (flags.empty() ? winhttp::error_text(code) : flags);
            }
            case winhttp::ErrorClass::Connect:
                return (code == ERROR_WINHTTP_NAME_NOT_RESOLVED ? "resolve: " : "connect: ") +
                       winhttp::error_text(code);
            case winhttp::ErrorClass::Timeout:
                return "connect: tempo esgotado";
            case winhttp::ErrorClass::Cancelled:
            case winhttp::ErrorClass::Other:
                break;
        }
        return "websocket: " + winhttp::error_text(code);
    }

    asio::awaitable<std::optional<Completion>> request_step(Op op, bool started) {
        if (!started) {
            pending[static_cast<std::size_t>(op)] = false;
            co_return std::nullopt;
        }
        auto done = co_await wait(op);
        co_return done;
    }

    asio::awaitable<std::string> read_refusal_body() {
        std::string body;
        while (body.size() < kMaxRefusalRead && request != nullptr) {
            pending[static_cast<std::size_t>(Op::Handshake)] = true;
            const bool started = WinHttpReadData(request, bridge->read_chunk.data(), kChunkBytes, nullptr);
            auto done = co_await request_step(Op::Handshake, started);
            if (!done || done->failed() || done->bytes == 0) {
                break;
            }
            body.append(bridge->read_chunk.data(), done->bytes);
        }
        co_return body;
    }

    asio::awaitable<std::optional<std::string>> do_connect(WsConnectOptions options) {
        const auto url = parse_ws_url(options.url);
        if (!url) {
            co_return std::string("endereço inválido");
        }
        const unsigned long port = std::stoul(url->port);
        if (port == 0 || port > std::numeric_limits<INTERNET_PORT>::max()) {
            co_return std::string("endereço inválido");
        }
        std::wstring extra_headers;
        for (const auto& [name, value] : options.headers) {
            // A line break would let a value add headers of its own; the value itself is never shown.
            if ((name + value).find_first_of("\r\n") != std::string::npos) {
                co_return "cabeçalho inválido: " + name;
            }
            extra_headers += vesk::win::to_wide(name + ": " + value + "\r\n");
        }

        session = WinHttpOpen(L"falandro", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (session == nullptr) {
            co_return "websocket: " + winhttp::error_text(GetLastError());
        }
        // The WebSocket's shutdown and close completions are not among "all completions": asked apart.
        constexpr DWORD kNotifications =
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
            WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE |
            WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE;
        if (WinHttpSetStatusCallback(session, &Impl::on_status, kNotifications, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK) {
            co_return "websocket: " + winhttp::error_text(GetLastError());
        }
        // Resolving and connecting get the whole deadline; sends and receives wait for ever, since once open
        // the connection's own deadlines (below and in the liveness settings) decide.
        const int timeout_ms = static_cast<int>(
            std::min<std::int64_t>(options.timeout.count(), std::numeric_limits<int>::max()));
        WinHttpSetTimeouts(session, timeout_ms, timeout_ms, 0, 0);

        connection = WinHttpConnect(session, vesk::win::to_wide(url->host_for_header()).c_str(),
                                    static_cast<INTERNET_PORT>(port), 0);
        if (connection == nullptr) {
            co_return handshake_failure(GetLastError());
        }
        request = WinHttpOpenRequest(connection, L"GET", vesk::win::to_wide(url->target).c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     url->tls ? WINHTTP_FLAG_SECURE : 0);
        if (request == nullptr || !give_context(request, &bridge->request_context)) {
            co_return handshake_failure(GetLastError());
        }
        if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
            co_return "websocket: " + winhttp::error_text(GetLastError());
        }
        if (!extra_headers.empty() &&
            !WinHttpAddRequestHeaders(request, extra_headers.c_str(), static_cast<DWORD>(-1L),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            co_return std::string("cabeçalho inválido");
        }

        // WinHTTP's own timeouts cover single steps only: this one covers the whole opening.
        asio::steady_timer deadline(strand, options.timeout);
        deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->connecting) {
                return;
            }
            self->connect_timed_out = true;
            if (self->request != nullptr) {
                WinHttpCloseHandle(self->request);
                self->request = nullptr;
            }
            self->complete(Op::Handshake, Completion::cancelled());
        });

        pending[static_cast<std::size_t>(Op::Handshake)] = true;
        const auto request_context = reinterpret_cast<DWORD_PTR>(&bridge->request_context);
        bool started = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                          0, 0, request_context);
        const DWORD send_error = started ? ERROR_SUCCESS : GetLastError();
        auto sent = co_await request_step(Op::Handshake, started);
        if (!sent || sent->failed() || connect_timed_out) {
            co_return handshake_failure(sent ? sent->error : send_error);
        }
        pending[static_cast<std::size_t>(Op::Handshake)] = true;
        started = WinHttpReceiveResponse(request, nullptr);
        const DWORD receive_error = started ? ERROR_SUCCESS : GetLastError();
        auto head = co_await request_step(Op::Handshake, started);
        if (!head || head->failed() || connect_timed_out) {
            co_return handshake_failure(head ? head->error : receive_error);
        }

        DWORD status = 0;
        DWORD status_size = sizeof(status);
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX);
        if (status != HTTP_STATUS_SWITCH_PROTOCOLS) {
            const auto reason = winhttp::query_header(request, WINHTTP_QUERY_STATUS_TEXT).value_or(L"");
            auto body = co_await read_refusal_body();
            co_return handshake_refusal_text(static_cast<int>(status), vesk::win::to_utf8(reason),
                                             std::move(body), options.headers);
        }

        bridge->references.fetch_add(1, std::memory_order_relaxed);
        socket =
            WinHttpWebSocketCompleteUpgrade(request, reinterpret_cast<DWORD_PTR>(&bridge->socket_context));
        if (socket == nullptr) {
            const DWORD upgrade_error = GetLastError();
            bridge->release();
            co_return "websocket: " + winhttp::error_text(upgrade_error);
        }
        WinHttpCloseHandle(request);
        request = nullptr;
        connecting = false;
        deadline.cancel();
        last_received = Clock::now();
        watch_idle(liveness.idle_timeout);
        co_return std::nullopt;
    }

    // WinHTTP sends no pings, and a frozen path never fails a receive: the connection ends when nothing at
    // all arrives within the idle timeout. The services stream events while a session runs, and a reply to
    // the audio we send comes well within it.
    void watch_idle(std::chrono::milliseconds wait) {
        idle_timer.expires_after(wait);
        idle_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->aborted) {
                return;
            }
            const auto quiet = Clock::now() - self->last_received;
            if (quiet >= self->liveness.idle_timeout) {
                self->do_abort(idle_timeout_text(self->liveness.idle_timeout));
                return;
            }
            self->watch_idle(
                std::chrono::duration_cast<std::chrono::milliseconds>(self->liveness.idle_timeout - quiet) +
                std::chrono::milliseconds(1));
        });
    }

    void end_read(WsConnection::ReadEnd how, std::string text) { set_failure(how, std::move(text)); }

    asio::awaitable<std::optional<WsMessage>> do_read() {
        if (current_end() != WsConnection::ReadEnd::Open) {
            co_return std::nullopt;
        }
        if (aborted || socket == nullptr) {
            end_read(WsConnection::ReadEnd::Failed, aborted.value_or("read: conexão fechada"));
            co_return std::nullopt;
        }
        std::string message;
        for (;;) {
            pending[static_cast<std::size_t>(Op::Read)] = true;
            const DWORD started =
                WinHttpWebSocketReceive(socket, bridge->read_chunk.data(), kChunkBytes, nullptr, nullptr);
            if (started != NO_ERROR) {
                pending[static_cast<std::size_t>(Op::Read)] = false;
                end_read(WsConnection::ReadEnd::Failed, "read: " + winhttp::error_text(started));
                co_return std::nullopt;
            }
            const auto done = co_await wait(Op::Read);
            if (aborted) {
                end_read(WsConnection::ReadEnd::Failed, *aborted);
                co_return std::nullopt;
            }
            if (done.failed()) {
                // A peer gone without a closing handshake: Windows says the connection broke, Wine that the
                // stream ended where a frame should have begun.
                const bool dropped = done.error == ERROR_WINHTTP_CONNECTION_ERROR ||
                                     done.error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
                end_read(dropped ? WsConnection::ReadEnd::Dropped : WsConnection::ReadEnd::Failed,
                         "read: " + winhttp::error_text(done.error));
                co_return std::nullopt;
            }
            last_received = Clock::now();
            if (done.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
                on_close_frame();
                co_return std::nullopt;
            }
            if (message.size() + done.bytes > kMaxMessageBytes) {
                const std::string text =
                    "read: mensagem maior que " + std::to_string(kMaxMessageBytes) + " bytes";
                end_read(WsConnection::ReadEnd::Failed, text);
                do_abort(text);
                co_return std::nullopt;
            }
            message.append(bridge->read_chunk.data(), done.bytes);
            if (done.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                done.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
                const auto kind = done.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                      ? WsMessage::Kind::Text
                                      : WsMessage::Kind::Binary;
                WsMessage received(kind, std::move(message));
                co_return received;
            }
            // A fragment (of a fragmented message, or a message larger than the chunk): read on.
        }
    }

    // The peer's close frame: its reason is kept, and the closing handshake is completed unless our own
    // close frame already went out.
    void on_close_frame() {
        USHORT code = 0;
        std::array<char, WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH> reason{};
        DWORD reason_bytes = 0;
        if (WinHttpWebSocketQueryCloseStatus(socket, &code, reason.data(), reason.size(), &reason_bytes) !=
            NO_ERROR) {
            reason_bytes = 0;
        }
        set_error({});
        set_end(WsConnection::ReadEnd::CloseFrame, std::string(reason.data(), reason_bytes));
        idle_timer.cancel();
        complete(Op::Close, Completion{.status = WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE});
        if (!close_sent) {
            close_sent = true;
            // Answered with the code received, which a close frame without one lacks (1005 is never sent).
            const USHORT answer = code == WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS || code == 0
                                      ? static_cast<USHORT>(WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS)
                                      : code;
            WinHttpWebSocketClose(socket, answer, nullptr, 0);
        }
    }

    asio::awaitable<bool> do_write(std::string text) {
        if (aborted) {
            set_error(*aborted);
            co_return false;
        }
        if (socket == nullptr || close_sent) {
            set_error("write: conexão fechada");
            co_return false;
        }
        // A peer that stopped reading leaves the send waiting for room in the socket for ever; closing the
        // handle fails it, and the reader with it.
        asio::steady_timer deadline(strand, liveness.write_timeout);
        deadline.async_wait(
            [weak = weak_from_this(), limit = liveness.write_timeout](boost::system::error_code ec) {
                if (ec) {
                    return;
                }
                if (auto self = weak.lock()) {
                    self->do_abort(write_timeout_text(limit));
                }
            });
        bridge->write_payload = std::move(text);
        pending[static_cast<std::size_t>(Op::Write)] = true;
        const DWORD started = WinHttpWebSocketSend(socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                   bridge->write_payload.data(),
                                                   static_cast<DWORD>(bridge->write_payload.size()));
        if (started != NO_ERROR) {
            pending[static_cast<std::size_t>(Op::Write)] = false;
            deadline.cancel();
            set_error("write: " + winhttp::error_text(started));
            co_return false;
        }
        const auto done = co_await wait(Op::Write);
        deadline.cancel();
        if (aborted) {
            set_error(*aborted);
            co_return false;
        }
        if (done.failed()) {
            set_error("write: " + winhttp::error_text(done.error));
            co_return false;
        }
        co_return true;
    }

    // On the strand.
    void do_abort(std::string reason) {
        if (aborted) {
            return;
        }
        aborted = std::move(reason);
        connecting = false;
        idle_timer.cancel();
        close_handles();
        for (const Op op : {Op::Handshake, Op::Read, Op::Write, Op::Close}) {
            complete(op, Completion::cancelled());
        }
    }

    asio::awaitable<void> do_close() {
        if (aborted || socket == nullptr || close_sent) {
            co_return;
        }
        close_sent = true;
        pending[static_cast<std::size_t>(Op::Close)] = true;
        const DWORD started =
            WinHttpWebSocketShutdown(socket, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
        // ERROR_IO_PENDING: the frame goes out later, and its completion says so.
        if (started != NO_ERROR && started != ERROR_IO_PENDING) {
            pending[static_cast<std::size_t>(Op::Close)] = false;
            do_abort("close: " + winhttp::error_text(started));
            co_return;
        }
        // The peer's answer reaches the reader; without one within the limit the connection is dropped, and
        // a reader still waiting ends. The limit runs from the call, so a shutdown whose completion never
        // comes still ends there rather than at the idle timeout.
        auto limit = std::make_shared<asio::steady_timer>(strand, liveness.close_timeout);
        limit->async_wait([limit, weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) {
                return;
            }
            self->complete(Op::Close, Completion::cancelled());
            if (self->current_end() == WsConnection::ReadEnd::Open) {
                self->do_abort("o servidor não respondeu ao fechamento da conexão");
            }
        });
        // Our close frame is out once its completion comes, or the peer's answer (which the reader sees).
        const auto sent = co_await wait(Op::Close);
        (void)sent;
    }
};

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    WsConnectOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(ex);
    impl->bridge->impl = impl;
    impl->liveness = options.liveness;
    // Every WinHTTP call and every completion runs on the connection's strand, whichever thread the caller
    // and WinHTTP run on.
    auto failure =
        co_await asio::co_spawn(impl->strand, impl->do_connect(std::move(options)), asio::use_awaitable);
    if (failure) {
        co_return std::unexpected(std::move(*failure));
    }
    co_return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

}  // namespace vesk::engines

#include "engines/ws_connection_public.h"
