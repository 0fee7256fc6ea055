#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace vesk::test {

// The Gemini API's generateContent method on 127.0.0.1 (plain or TLS), answering each request with the
// next scripted answer (the last one repeats) and recording what it received. A path other than
// "/v1beta/models/<model>:generateContent" gets the service's 404 error object.
class FakeMinutesServer {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        // Holds the answer back this long (or until the server stops).
        std::chrono::milliseconds stall{0};
    };
    // A candidate whose parts hold these texts, as the service answers.
    static Answer text(const std::vector<std::string>& parts);
    // The service's error object: {"error":{"code","message","status"}}.
    static Answer error(int code, const std::string& message, const std::string& status);

    explicit FakeMinutesServer(std::vector<Answer> script, HttpTestServer::Options tls = {});

    // What VESK_GEMINI_BASE takes.
    std::string origin() const { return server_.origin(); }
    std::vector<HttpTestServer::Request> requests() const { return server_.requests(); }
    // The model named by each request's path, in order.
    std::vector<std::string> models() const;

  private:
    std::vector<Answer> script_;
    std::atomic<std::size_t> next_{0};
    HttpTestServer server_;
};

}  // namespace vesk::test
