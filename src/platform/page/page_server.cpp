#include "platform/page/page_server.h"

#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/mutex.h"
#include "common/secure_random.h"
#include "platform/page/page_bridge.h"
#include "platform/thread_name.h"

namespace vesk::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// A browser opens a handful of connections to one server; nothing else should be talking to this one.
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kTokenBytes = 32;

// What a refused or spent address shows in the browser.
constexpr std::string_view kRefusedPage =
    "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Falandro</title></head>"
    "<body><p>Este endereço da configuração do Falandro já foi usado ou expirou. Abra a configuração de novo "
    "pelo ícone do Falandro.</p></body></html>";

std::string random_text(std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : secure_random_bytes(bytes)) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// Takes as long for any two texts of the same length, wherever they differ.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ = static_cast<unsigned char>(differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    return differ == 0;
}

void add_common_headers(Response& res) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    res.set("Cross-Origin-Opener-Policy", "same-origin");
}

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Callbacks {
    std::function<void(std::string)> on_message;
    std::function<void()> on_page_gone;
    // Cleared on the loop's thread when the server goes: what was posted before then is dropped.
    std::atomic<bool> alive{true};
};

}  // namespace

struct Connection;

struct PageServer::Impl {
    PageServerOptions options;
    MainLoopPtr loop;
    std::shared_ptr<Callbacks> callbacks = std::make_shared<Callbacks>();
    // First, so that it goes last: the connections its handlers hold still close their sockets through it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::string host;
    std::string origin;
    std::thread thread;

    Mutex mutex;
    struct Address {
        std::string token;
        Clock::time_point expires;
    };
    std::vector<Address> addresses VESK_GUARDED_BY(mutex);
    std::string init_script VESK_GUARDED_BY(mutex);

    // The rest belongs to the server's thread.
    std::string secret;  // the page's now; empty until a page has loaded
    std::shared_ptr<Connection> stream;
    struct Kept {
        std::uint64_t id;
        std::string event;
    };
    std::deque<Kept> kept;
    std::size_t kept_bytes = 0;
    std::uint64_t next_id = 1;
    asio::steady_timer grace{io};
    std::uint64_t grace_generation = 0;
    std::vector<std::weak_ptr<Connection>> connections;
    bool stopping = false;

    void accept();
    void handle(const std::shared_ptr<Connection>& connection, Request request);
    void serve_page(const std::shared_ptr<Connection>& connection, const Request& request);
    void start_stream(const std::shared_ptr<Connection>& connection, const Request& request);
    void stream_closed(const Connection* connection);
    void keep(std::string script);
    bool spend(std::string_view token);
    void post_message(std::string text);
    void say_goodbye(std::function<void()> done);
    void close_all();
};

struct Connection : std::enable_shared_from_this<Connection> {
    PageServer::Impl& server;
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    asio::steady_timer deadline;
    asio::steady_timer keepalive;
    bool streaming = false;
    bool closed = false;
    std::deque<std::string> outbox;
    bool writing = false;
    bool close_after_write = false;
    std::function<void()> on_flushed;
    char probe[256] = {};

    Connection(PageServer::Impl& s, tcp::socket sock)
        : server(s), socket(std::move(sock)), deadline(server.io), keepalive(server.io) {}

    void read() {
        parser.emplace();
        parser->header_limit(kMaxHeaderBytes);
        parser->body_limit(server.options.max_message_bytes);
        deadline.expires_after(server.options.read_timeout);
        deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->close();
            }
        });
        http::async_read(socket, buffer, *parser,
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             self->deadline.cancel();
                             self->on_read(ec);
                         });
    }

    void on_read(boost::system::error_code ec) {
        if (closed) {
            return;
        }
        if (ec == http::error::body_limit) {
            refuse(http::status::payload_too_large, "pedido grande demais");
            return;
        }
        if (ec == http::error::header_limit) {
            refuse(http::status::request_header_fields_too_large, "cabeçalho grande demais");
            return;
        }
        if (ec && ec.category() == make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
            refuse(http::status::bad_request, "pedido malformado");
            return;
        }
        if (ec) {
            close();
            return;
        }
        server.handle(shared_from_this(), parser->release());
    }

    void respond(Response res, bool keep_alive) {
        res.keep_alive(keep_alive);
        res.prepare_payload();
        auto message = std::make_shared<Response>(std::move(res));
        http::async_write(socket, *message,
                          [self = shared_from_this(), message](boost::system::error_code ec, std::size_t) {
                              if (ec || !message->keep_alive()) {
                                  self->shut_down();
                                  return;
                              }
                              self->read();
                          });
    }

    void refuse(http::status status, std::string_view why) {
        Response res{status, 11};
        add_common_headers(res);
        res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(why);
        respond(std::move(res), false);
    }

    // The page's event stream: plain text until the connection closes, so it needs no framing of its own.
    void start_stream(std::uint64_t after) {
        streaming = true;
        std::string head =
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Cross-Origin-Resource-Policy: same-origin\r\n"
            "Connection: close\r\n\r\n";
        push(std::move(head));
        for (const auto& kept : server.kept) {
            if (kept.id > after) {
                push(kept.event);
            }
        }
        watch();
        arm_keepalive();
    }

    // A stream's request is all the browser sends on its connection: the read ends when the page goes.
    void watch() {
        socket.async_read_some(asio::buffer(probe), [self = shared_from_this()](boost::system::error_code ec,
                                                                                 std::size_t) {
            if (ec) {
                self->close();
            } else if (!self->closed) {
                self->watch();
            }
        });
    }

    void arm_keepalive() {
        keepalive.expires_after(server.options.keepalive);
        keepalive.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || ec || self->closed) {
                return;
            }
            self->push(": \n\n");
            self->arm_keepalive();
        });
    }

    void push(std::string text) {
        if (closed) {
            return;
        }
        outbox.push_back(std::move(text));
        if (!writing) {
            write_next();
        }
    }

    void write_next() {
        writing = true;
        asio::async_write(socket, asio::buffer(outbox.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->writing = false;
                              if (!self->outbox.empty()) {
                                  self->outbox.pop_front();
                              }
                              if (self->closed) {
                                  self->outbox.clear();
                                  return;
                              }
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              if (!self->outbox.empty()) {
                                  self->write_next();
                              } else if (self->close_after_write) {
                                  self->shut_down();
                              }
                          });
    }

    // Says its last word (already queued), then closes.
    void finish(std::function<void()> flushed) {
        on_flushed = std::move(flushed);
        close_after_write = true;
        if (!writing) {
            shut_down();
        }
    }

    void shut_down() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        close();
    }

    void close() {
        if (closed) {
            return;
        }
        closed = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        deadline.cancel();
        keepalive.cancel();
        // A write still in flight reads its text until its completion comes, which drops the rest then.
        if (!writing) {
            outbox.clear();
        }
        if (on_flushed) {
            auto flushed = std::move(on_flushed);
            flushed();
        }
        if (streaming) {
            server.stream_closed(this);
        }
    }
};

void PageServer::Impl::accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (stopping) {
            return;
        }
        if (!ec) {
            std::erase_if(connections, [](const auto& c) { return c.expired(); });
            if (connections.size() < kMaxConnections) {
                auto connection = std::make_shared<Connection>(*this, std::move(socket));
                connections.push_back(connection);
                connection->read();
            }
        }
        accept();
    });
}

bool PageServer::Impl::spend(std::string_view token) {
    const MutexLock lock(mutex);
    const auto now = Clock::now();
    std::erase_if(addresses, [now](const Address& a) { return a.expires <= now; });
    bool found = false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (same_secret(addresses[i].token, token)) {
            found = true;
            at = i;
        }
    }
    if (found) {
        addresses.erase(addresses.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return found;
}

void PageServer::Impl::handle(const std::shared_ptr<Connection>& connection, Request request) {
    // A name that resolves to this machine (DNS rebinding) still names itself in Host.
    if (request[http::field::host] != host) {
        connection->refuse(http::status::bad_request, "endereço do servidor não confere");
        return;
    }
    const std::string_view from = request[http::field::origin];
    if (!from.empty() && from != origin) {
        connection->refuse(http::status::forbidden, "origem recusada");
        return;
    }
    const std::string_view site = request["Sec-Fetch-Site"];
    if (!site.empty() && site != "same-origin" && site != "none") {
        connection->refuse(http::status::forbidden, "origem recusada");
        return;
    }
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = request.method();
    if (path == "/") {
        if (method != http::verb::get) {
            connection->refuse(http::status::method_not_allowed, "método recusado");
            return;
        }
        serve_page(connection, request);
        return;
    }
    if (path != page_bridge::kEventsPath && path != page_bridge::kMessagePath) {
        connection->refuse(http::status::not_found, "não existe");
        return;
    }
    const bool events = path == page_bridge::kEventsPath;
    if (method != (events ? http::verb::get : http::verb::post)) {
        connection->refuse(http::status::method_not_allowed, "método recusado");
        return;
    }
    if (!same_secret(request[page_bridge::kSecretHeader], secret)) {
        connection->refuse(http::status::forbidden, "página sem acesso");
        return;
    }
    if (events) {
        start_stream(connection, request);
        return;
    }
    // A post comes from a page, and every page sends its origin with one.
    if (from.empty()) {
        connection->refuse(http::status::forbidden, "origem recusada");
        return;
    }
    post_message(std::move(request.body()));
    Response res{http::status::no_content, 11};
    add_common_headers(res);
    connection->respond(std::move(res), request.keep_alive());
}

void PageServer::Impl::serve_page(const std::shared_ptr<Connection>& connection, const Request& request) {
    const std::string_view target = request.target();
    const std::size_t query = target.find('?');
    const std::string_view token =
        query != std::string_view::npos && target.substr(query + 1, 2) == "t=" ? target.substr(query + 3)
                                                                              : std::string_view();
    if (!spend(token)) {
        Response res{http::status::forbidden, 11};
        add_common_headers(res);
        res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = std::string(kRefusedPage);
        connection->respond(std::move(res), false);
        return;
    }
    // This load is the page from now on; the one before it, if any, is told so and refused.
    secret = random_text(kTokenBytes);
    if (stream) {
        auto old = std::move(stream);
        stream.reset();
        old->push(page_bridge::event("replaced", 0, "null"));
        old->finish({});
    }
    const std::string nonce = random_text(16);
    Response res{http::status::ok, 11};
    add_common_headers(res);
    res.set("Content-Security-Policy", page_bridge::content_security_policy(nonce));
    res.set(http::field::content_type, "text/html; charset=utf-8");
    std::string init;
    {
        const MutexLock lock(mutex);
        init = init_script;
    }
    res.body() = page_bridge::compose(options.html, init, secret, nonce);
    connection->respond(std::move(res), request.keep_alive());
}

void PageServer::Impl::start_stream(const std::shared_ptr<Connection>& connection, const Request& request) {
    std::uint64_t after = 0;
    const std::string_view last = request[page_bridge::kLastHeader];
    for (char c : last) {
        if (c < '0' || c > '9' || after > (UINT64_MAX - 9) / 10) {
            after = 0;
            break;
        }
        after = after * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (stream) {
        // The same page opened its stream again: only the newer one is read.
        auto old = std::move(stream);
        stream.reset();
        old->finish({});
    }
    ++grace_generation;
    grace.cancel();
    stream = connection;
    connection->start_stream(after);
}

void PageServer::Impl::stream_closed(const Connection* connection) {
    if (stream.get() != connection || stopping) {
        return;
    }
    stream.reset();
    const std::uint64_t generation = ++grace_generation;
    grace.expires_after(options.return_grace);
    grace.async_wait([this, generation](boost::system::error_code ec) {
        if (ec || generation != grace_generation || stream || stopping) {
            return;
        }
        loop->post([callbacks = callbacks] {
            if (callbacks->alive && callbacks->on_page_gone) {
                callbacks->on_page_gone();
            }
        });
    });
}

void PageServer::Impl::keep(std::string script) {
    const std::uint64_t id = next_id++;
    std::string text = page_bridge::event("script", id, json_text(script));
    if (stream) {
        stream->push(text);
    }
    kept_bytes += text.size();
    kept.push_back(Kept{id, std::move(text)});
    while (kept_bytes > options.max_kept_script_bytes && kept.size() > 1) {
        kept_bytes -= kept.front().event.size();
        kept.pop_front();
    }
}

void PageServer::Impl::post_message(std::string text) {
    loop->post([callbacks = callbacks, text = std::move(text)]() mutable {
        if (callbacks->alive && callbacks->on_message) {
            callbacks->on_message(std::move(text));
        }
    });
}

void PageServer::Impl::say_goodbye(std::function<void()> done) {
    if (!stream) {
        done();
        return;
    }
    auto last = std::move(stream);
    stream.reset();
    last->push(page_bridge::event("end", 0, "null"));
    last->finish(std::move(done));
}

void PageServer::Impl::close_all() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    grace.cancel();
    for (const auto& weak : connections) {
        if (auto connection = weak.lock()) {
            connection->close();
        }
    }
    stream.reset();
}

PageServer::PageServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::start(PageServerOptions options,
                                                                          MainLoopPtr loop) {
    auto impl = std::make_shared<Impl>();
    impl->callbacks->on_message = std::move(options.on_message);
    impl->callbacks->on_page_gone = std::move(options.on_page_gone);
    {
        const MutexLock lock(impl->mutex);
        impl->init_script = std::move(options.init_script);
    }
    impl->options = std::move(options);
    impl->loop = std::move(loop);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
#ifdef _WIN32
    // No other program may bind the same port and take the page's connections (SO_EXCLUSIVEADDRUSE, which
    // MinGW spells with a cast).
    if (!ec) {
        impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, ~SO_REUSEADDR>(true),
                                  ec);
    }
#endif
    if (!ec) {
        impl->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        impl->port = impl->acceptor.local_endpoint(ec).port();
    }
    if (ec) {
        return std::unexpected(fmt::format("o servidor local da página não abriu: {}", ec.message()));
    }
    impl->host = fmt::format("127.0.0.1:{}", impl->port);
    impl->origin = "http://" + impl->host;
    impl->accept();
    impl->thread = std::thread([raw = impl.get()] {
        name_this_thread("vesk-page");
        for (;;) {
            try {
                raw->io.run();
                return;
            } catch (...) {
                // A failed handler costs its connection only.
            }
        }
    });
    return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

PageServer::~PageServer() {
    impl_->callbacks->alive = false;
    auto said = std::make_shared<std::promise<void>>();
    auto done = said->get_future();
    asio::post(impl_->io, [impl = impl_.get(), said] {
        impl->say_goodbye([said] { said->set_value(); });
    });
    // The page hears that it was closed, unless its connection is too slow to take one line.
    done.wait_for(std::chrono::seconds(1));
    asio::post(impl_->io, [impl = impl_.get()] {
        impl->close_all();
        impl->io.stop();
    });
    impl_->thread.join();
}

std::uint16_t PageServer::port() const {
    return impl_->port;
}

std::string PageServer::origin() const {
    return impl_->origin;
}

std::string PageServer::new_address() {
    std::string token = random_text(kTokenBytes);
    {
        const MutexLock lock(impl_->mutex);
        const auto now = Clock::now();
        std::erase_if(impl_->addresses, [now](const Impl::Address& a) { return a.expires <= now; });
        if (impl_->addresses.size() >= kMaxAddresses) {
            impl_->addresses.erase(impl_->addresses.begin());
        }
        impl_->addresses.push_back(Impl::Address{token, now + impl_->options.address_lifetime});
    }
    return fmt::format("{}/?t={}", impl_->origin, token);
}

void PageServer::set_init_script(std::string script) {
    const MutexLock lock(impl_->mutex);
    impl_->init_script = std::move(script);
}

void PageServer::run_script(std::string script) {
    asio::post(impl_->io, [impl = impl_.get(), script = std::move(script)]() mutable {
        impl->keep(std::move(script));
    });
}

}  // namespace vesk::platform
