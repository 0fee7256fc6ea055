/*
 * Opens a client WebSocket over TLS or plain TCP and carries its reads, writes and closing as
 * coroutines. Connecting resolves the host, opens the socket, does the TLS handshake when the URL
 * asks for it and then the WebSocket one, all under one deadline; it leaves one of two stream
 * pointers set, and later operations reach the stream through that choice. Stream state belongs to
 * the connection's strand, while the outcome of a failed read or write is stored under a mutex. An
 * abort closes the socket, so whatever is pending fails and reports the abort's reason.
 */
#include "engines/ws_connection.h"

#include <fcntl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/env.h"
#include "common/mutex.h"
#include "engines/ws_handshake_refusal.h"

namespace vesk::engines {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using PlainStream = websocket::stream<beast::tcp_stream>;
// Asio's TLS stream rather than beast::ssl_stream: Boost 1.81 declares the latter's teardown twice with
// different default arguments, which clang refuses as ambiguous.
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;
// Errors come back as the first element of a tuple instead of being thrown, so each co_await below
// must check its code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string describe(const char* step, const boost::system::error_code& ec) {
    return std::string(step) + ": " + ec.message();
}

// The system's authorities, or those the user's own environment names in SSL_CERT_FILE and SSL_CERT_DIR.
// OpenSSL's default paths would read those variables whoever set them, a .env included, and whoever names
// the authority decides which server hears the key.
void trust_authorities(ssl::context& context) {
    // The fallback is the path built into OpenSSL; this call returns it without looking at the
    // environment.
    const auto file = env::get_nonblank_from_process("SSL_CERT_FILE").value_or(X509_get_default_cert_file());
    const auto dir = env::get_nonblank_from_process("SSL_CERT_DIR").value_or(X509_get_default_cert_dir());
    // A missing file or folder only trusts fewer servers: the handshake then says what failed.
    boost::system::error_code ignored;
    context.load_verify_file(file, ignored);
    context.add_verify_path(dir, ignored);
}

}  // namespace

// Shared ownership lets the write deadline's handler hold a weak reference, so a pending timer
// does not keep the connection alive.
struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
    explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

    Strand strand;
    // Declared before `tls`, which is built from it, so it is destroyed after the stream.
    ssl::context tls_context{ssl::context::tls_client};
    // Both pointers are null until the TCP connection is up; from then on exactly one is set.
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer read_buffer;
    mutable Mutex error_mutex;
    std::string error VESK_GUARDED_BY(error_mutex);
    // Stays Open until a read fails. A failed write changes only `error`.
    WsConnection::ReadEnd end VESK_GUARDED_BY(error_mutex) = WsConnection::ReadEnd::Open;
    std::string close_reason VESK_GUARDED_BY(error_mutex);
    WsLiveness liveness;
    // Set by abort() on the strand; pending operations fail with this reason instead of their own.
    std::optional<std::string> aborted;

    // Both fields change under one lock, so nobody holding it sees the new end with the old text.
    void set_failure(WsConnection::ReadEnd how, std::string text) {
        MutexLock lock(error_mutex);
        end = how;
        error = std::move(text);
    }

    // Leaves `error` as it is, so the read path sets or clears that first.
    void set_end(WsConnection::ReadEnd how, std::string reason) {
        MutexLock lock(error_mutex);
        end = how;
        close_reason = std::move(reason);
    }

    void set_error(std::string text) {
        MutexLock lock(error_mutex);
        error = std::move(text);
    }

    // `f` is instantiated for both stream types and must return the same type for each. One stream
    // must exist: with `tls` null, `plain` is dereferenced unchecked.
    template <class F>
    auto with_stream(F&& f) {
        return tls ? f(*tls) : f(*plain);
    }

    // Returns nothing on success, otherwise the failed step and its reason. The deadline is a
    // fixed instant shared by all steps: with a 10 s timeout, a lookup that takes 3 s leaves 7 s
    // for the rest.
    asio::awaitable<std::optional<std::string>> do_connect(WsConnectOptions options) {
        const auto url = parse_ws_url(options.url);
        if (!url) {
            co_return std::string("endereço inválido");
        }
        const auto deadline = SteadyClock::now() + options.timeout;

        tcp::resolver resolver(strand);
        asio::steady_timer timer(strand, deadline);
        using namespace asio::experimental::awaitable_operators;
        auto resolve_op = resolver.async_resolve(url->host, url->port, kTuple);
        auto timer_op = timer.async_wait(kTuple);
        // The resolver has no timeout of its own, hence the race. As errors arrive as values, a
        // failed lookup also ends it, with index 0, and its code is read below.
        auto raced = co_await (std::move(resolve_op) || std::move(timer_op));
        if (raced.index() == 1) {
            co_return std::string("resolve: tempo esgotado");
        }
        auto [resolve_ec, endpoints] = std::get<0>(std::move(raced));
        if (resolve_ec) {
            co_return describe("resolve", resolve_ec);
        }

        beast::tcp_stream tcp_stream(strand);
        tcp_stream.expires_at(deadline);
        auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
        if (connect_ec) {
            co_return describe("connect", connect_ec);
        }
        (void)endpoint;
        // Asio opens sockets without close-on-exec; a program started meanwhile must not inherit this one.
        ::fcntl(tcp_stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);

        if (url->tls) {
            trust_authorities(tls_context);
            tls = std::make_unique<TlsStream>(std::move(tcp_stream), tls_context);
            // The host name goes out at the start of the handshake so that a server with several
            // names can present the certificate checked for below.
            auto& ssl_stream = tls->next_layer();
            // SSL_set_tlsext_host_name is a macro with a C cast; this is what it expands to.
            if (SSL_ctrl(ssl_stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(url->host.c_str())) != 1) {
                co_return std::string("tls: SNI recusado");
            }
            // verify_peer checks the chain against the loaded authorities, and the callback checks
            // that the certificate names this host. Without the callback, a certificate such an
            // authority issued for another host would pass. Both must be set before the handshake.
            ssl_stream.set_verify_mode(ssl::verify_peer);
            ssl_stream.set_verify_callback(ssl::host_name_verification(url->host));
            // The timer lives in the TCP layer, now beneath TLS. This is the same instant as
            // before, not a fresh allowance.
            beast::get_lowest_layer(*tls).expires_at(deadline);
            auto [tls_ec] = co_await ssl_stream.async_handshake(ssl::stream_base::client, kTuple);
            if (tls_ec) {
                co_return describe("tls", tls_ec);
            }
        } else {
            plain = std::make_unique<PlainStream>(std::move(tcp_stream));
        }

        // The Host header leaves out the scheme's own port: 443 with TLS gives the bare host,
        // while 8443 adds ":8443". Without TLS, 443 is not the default and is written out.
        const bool default_port = url->port == (url->tls ? "443" : "80");
        const std::string host_header =
            default_port ? url->host_for_header() : url->host_for_header() + ":" + url->port;
        // Named lambdas throughout: g++ 12 mishandles closure temporaries inside co_await expressions.
        auto handshake = [&](auto& ws) -> asio::awaitable<std::optional<std::string>> {
            ws.set_option(
                websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
                    req.set(http::field::user_agent, "falandro");
                    // `set` replaces a field of the same name, so a caller's User-Agent wins over
                    // the one above.
                    for (const auto& [name, value] : headers) {
                        req.set(name, value);
                    }
                }));
            // A longer incoming message fails the read, which ends as Failed.
            ws.read_message_max(kMaxMessageBytes);
            websocket::response_type response;
            auto [ec] = co_await ws.async_handshake(response, host_header, url->target, kTuple);
            if (ec) {
                // The server answered with ordinary HTTP instead of switching protocols; its
                // status and body explain more than the error code.
                if (ec == websocket::error::upgrade_declined) {
                    co_return handshake_refusal_text(static_cast<int>(response.result_int()),
                                                     response.reason(), response.body(), options.headers);
                }
                co_return describe("websocket", ec);
            }
            // The connect deadline must be lifted here, or it would cut the running session once
            // it passed. The WebSocket layer's own timeouts take over.
            beast::get_lowest_layer(ws).expires_never();
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = liveness.close_timeout;  // also bounds the closing handshake
            timeouts.idle_timeout = liveness.idle_timeout;
            // A ping goes out after half the idle timeout without traffic, so a quiet but live
            // peer answers in time and the connection stays up.
            timeouts.keep_alive_pings = true;
            ws.set_option(timeouts);
            co_return std::nullopt;
        };
        co_return co_await with_stream(handshake);
    }

    asio::awaitable<std::optional<WsMessage>> do_read() {
        // async_read appends, so the previous message's bytes must go first. One buffer also means
        // one read at a time.
        read_buffer.clear();
        auto read_one = [&](auto& ws) -> asio::awaitable<std::optional<WsMessage>> {
            auto [ec, n] = co_await ws.async_read(read_buffer, kTuple);
            (void)n;
            if (ec) {
                // Checked first because a socket closed by do_abort also yields operation_aborted,
                // which the next branch would report as an idle timeout.
                if (aborted) {
                    set_failure(WsConnection::ReadEnd::Failed, *aborted);
                } else if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
                    // Nothing here cancels a read: an aborted one is the idle timer closing the socket (its
                    // timeout code may have gone to a keep-alive ping pending at that moment).
                    set_failure(WsConnection::ReadEnd::Failed, idle_timeout_text(liveness.idle_timeout));
                } else if (ec == websocket::error::closed) {
                    // An orderly close clears any text an earlier failure left in `error`.
                    set_error({});
                    set_end(WsConnection::ReadEnd::CloseFrame, std::string(ws.reason().reason.c_str()));
                } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                           ec == http::error::end_of_stream) {
                    // The peer vanished without a close frame. A TLS stream cut short counts the
                    // same as a plain end of file.
                    set_error(describe("read", ec));
                    set_end(WsConnection::ReadEnd::Dropped, {});
                } else {
                    set_failure(WsConnection::ReadEnd::Failed, describe("read", ec));
                }
                co_return std::nullopt;
            }
            WsMessage message(ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                              beast::buffers_to_string(read_buffer.data()));
            co_return message;
        };
        co_return co_await with_stream(read_one);
    }

    // `text` is taken by value because async_write only refers to its bytes; the coroutine frame
    // keeps them until the write completes. Only one write may be pending at a time.
    asio::awaitable<bool> do_write(std::string text) {
        if (aborted) {
            set_error(*aborted);
            co_return false;
        }
        // A peer that stopped reading leaves the write waiting for room in the socket for ever; a closed
        // socket fails it, and the reader with it.
        asio::steady_timer deadline(strand, liveness.write_timeout);
        // The timer runs on the strand, as do_abort requires. Cancelling it, or destroying it with
        // this frame, calls the handler with an error, and it then does nothing.
        deadline.async_wait(
            [weak = weak_from_this(), limit = liveness.write_timeout](boost::system::error_code ec) {
                if (ec) {
                    return;
                }
                if (auto self = weak.lock()) {
                    self->do_abort(write_timeout_text(limit));
                }
            });
        auto write_one = [&](auto& ws) -> asio::awaitable<bool> {
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
            (void)n;
            if (ec) {
                // When the deadline closed the socket, the write's own code would only say it was
                // cancelled; the stored reason names the timeout.
                set_error(aborted ? *aborted : describe("write", ec));
                co_return false;
            }
            co_return true;
        };
        const bool sent = co_await with_stream(write_one);
        deadline.cancel();
        co_return sent;
    }

    // On the strand.
    void do_abort(std::string reason) {
        // The first reason is kept, so a later abort cannot replace the cause already being
        // reported.
        if (aborted) {
            return;
        }
        aborted = std::move(reason);
        auto close_socket = [](auto& ws) { beast::close_socket(beast::get_lowest_layer(ws)); };
        // Before the TCP connection is up there is no stream to close, and with_stream would
        // dereference null.
        if (tls || plain) {
            with_stream(close_socket);
        }
    }

    // Sends a normal close and waits for the peer's reply, for no longer than the close timeout
    // set after the handshake. After an abort the socket is already closed, so nothing is sent.
    asio::awaitable<void> do_close() {
        if (aborted) {
            co_return;
        }
        auto close_one = [&](auto& ws) -> asio::awaitable<void> {
            auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
            (void)ec;
        };
        co_await with_stream(close_one);
    }
};

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    WsConnectOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(ex);
    // Must be set before do_connect starts, since its last step turns these values into the
    // stream's timeouts.
    impl->liveness = options.liveness;
    // Every operation on the stream runs on its strand, whichever thread the caller runs on.
    auto failure =
        co_await asio::co_spawn(impl->strand, impl->do_connect(std::move(options)), asio::use_awaitable);
    // Returning here drops the last reference to `impl`, which closes a socket that got only part
    // of the way.
    if (failure) {
        co_return std::unexpected(std::move(*failure));
    }
    co_return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

}  // namespace vesk::engines

#include "engines/ws_connection_public.h"
