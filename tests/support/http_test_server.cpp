/*
 * Runs an httplib server on its own thread and turns each GET, POST, PUT or DELETE request into a
 * Request, stores it, passes it to the scripted handler and sends back the Reply. The constructor
 * sets up plain HTTP or TLS, binds a free port and returns once the accept loop runs. Handlers run
 * on httplib's worker threads, so the request list and the stopping flag share one mutex with
 * requests(), stall() and the destructor. The destructor wakes stalled handlers first, then stops
 * the server and joins its thread.
 */
#include "support/http_test_server.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace vesk::test {

// The handler, the TLS flag, the server and the port are set before the listening thread starts
// and stay unchanged afterwards, so they are read without the mutex.
struct HttpTestServer::Impl {
    Handler handler;
    bool tls = false;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;                // guarded by mutex
    std::vector<Request> requests;        // guarded by mutex
};

namespace {

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be; hence
    // the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads the first certificate in the text through a BIO that only views the string. The result is
// null when the text does not parse; otherwise the caller must free it.
X509* read_certificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

EVP_PKEY* read_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

}  // namespace

HttpTestServer::HttpTestServer(Handler handler) : HttpTestServer(std::move(handler), Options{}) {}

HttpTestServer::HttpTestServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    if (!options.cert_pem.empty()) {
        X509* cert = read_certificate(options.cert_pem);
        EVP_PKEY* key = read_key(options.key_pem);
        if (cert == nullptr || key == nullptr) {
            throw std::runtime_error("HttpTestServer: unreadable certificate or key");
        }
        impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);  // the server's context holds its own references
        EVP_PKEY_free(key);
        impl_->tls = true;
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }

    Impl* impl = impl_.get();
    auto route = [impl](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        request.body = in.body;
        for (const auto& [name, value] : in.params) {
            // The map keeps one value per name: with a repeated parameter the value visited last
            // stays.
            request.params[name] = value;
        }
        for (const auto& [name, value] : in.headers) {
            request.headers[lower(name)] = value;
        }
        // For a target of "/v1/x?a=1&b=2" this keeps "a=1&b=2"; without a "?" the query stays
        // empty.
        if (auto at = in.target.find('?'); at != std::string::npos) {
            request.query = in.target.substr(at + 1);
        }
        {
            // Recorded before the handler runs, so a test that has its answer finds the request in
            // requests().
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(request);
        }
        // Called without the mutex: a handler may call stall() or requests(), which lock it
        // themselves, and slow handlers do not hold up each other.
        Reply reply = impl->handler(request);
        out.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            out.set_header(name, value);
        }
        if (reply.chunks.empty()) {
            out.set_content(reply.body, reply.content_type);
            return;
        }
        // httplib calls the provider after this lambda has returned, so the pieces and the index
        // of the next one live in shared storage that the provider holds.
        auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
        const auto delay = reply.chunk_delay;
        auto next = std::make_shared<std::size_t>(0);
        if (reply.send_length) {
            // Pieces of 3 and 5 bytes announce a length of 8, and httplib asks for data until that
            // many bytes are written.
            std::size_t total = 0;
            for (const auto& piece : *pieces) {
                total += piece.size();
            }
            out.set_content_provider(total, reply.content_type,
                                     [pieces, next, delay](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         if (*next < pieces->size()) {
                                             // The delay falls between pieces, not before the
                                             // first: three pieces 100 ms apart take two sleeps,
                                             // 200 ms.
                                             if (*next > 0) {
                                                 std::this_thread::sleep_for(delay);
                                             }
                                             const auto& piece = (*pieces)[(*next)++];
                                             return sink.write(piece.data(), piece.size());
                                         }
                                         return true;
                                     });
        } else {
            out.set_chunked_content_provider(reply.content_type,
                                             [pieces, next, delay](std::size_t, httplib::DataSink& sink) {
                                                 if (*next < pieces->size()) {
                                                     if (*next > 0) {
                                                         std::this_thread::sleep_for(delay);
                                                     }
                                                     const auto& piece = (*pieces)[(*next)++];
                                                     return sink.write(piece.data(), piece.size());
                                                 }
                                                 // Without a length only done() ends the body;
                                                 // otherwise the provider would be asked again and
                                                 // again.
                                                 sink.done();
                                                 return true;
                                             });
        }
    };
    // The pattern matches any path, but a method not registered here, such as PATCH, reaches
    // neither the handler nor the record.
    impl_->server->Get(".*", route);
    impl_->server->Post(".*", route);
    impl_->server->Put(".*", route);
    impl_->server->Delete(".*", route);
    // Bound before the thread starts, so the port is already known when the constructor returns.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("HttpTestServer: no port");
    }
    impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // A stop before the accept loop runs would be lost and the loop would never end.
    while (!impl_->server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpTestServer::~HttpTestServer() {
    {
        // Setting the flag under the mutex keeps a stall() that has just checked it from missing
        // the notification and sleeping its full time, which would hold up the join.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int HttpTestServer::port() const {
    return impl_->port;
}

std::string HttpTestServer::origin() const {
    return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void HttpTestServer::stall(std::chrono::milliseconds duration) {
    std::unique_lock lock(impl_->mutex);
    // The wait releases the mutex, so other requests are still recorded meanwhile. A spurious
    // wake-up does not shorten it, and once stopping is set it returns at once.
    impl_->stopping_cv.wait_for(lock, duration, [this] { return impl_->stopping; });
}

}  // namespace vesk::test
