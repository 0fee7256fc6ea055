#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// An HTTP server on 127.0.0.1 for tests, plain or over TLS, that answers every request through one
// scripted handler (run on the server's worker threads) and records what it received. Fake account,
// minutes and speech services build on it.
class HttpTestServer {
  public:
    struct Request {
        std::string method;
        std::string path;  // without the query
        std::string query;  // raw, without "?"
        std::map<std::string, std::string> params;   // query parameters, decoded
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct Reply {
        int status = 200;
        std::string content_type = "application/json";
        std::string body;
        // When set, the body is sent in these pieces instead, `chunk_delay` apart: with a length header
        // when `send_length` (sum of the pieces), otherwise chunked.
        std::vector<std::string> chunks;
        bool send_length = true;
        std::chrono::milliseconds chunk_delay{0};
        std::vector<std::pair<std::string, std::string>> headers;
    };
    using Handler = std::function<Reply(const Request&)>;

    struct Options {
        // PEM certificate and key of the server: TLS when set.
        std::string cert_pem;
        std::string key_pem;
    };

    explicit HttpTestServer(Handler handler);
    HttpTestServer(Handler handler, Options options);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS (the test certificate's name).
    std::string origin() const;
    std::vector<Request> requests() const;

    // For handlers that must stall: waits for `duration` or until the server is being stopped.
    void stall(std::chrono::milliseconds duration);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::test
