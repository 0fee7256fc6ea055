#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace vesk::test {

// The account service on 127.0.0.1 (plain, or TLS with a test certificate): the authorize page, the token
// and refresh endpoints, the update manifest and a download, each answering with a scripted reply. Paths
// with no script answer 404. Every request is recorded.
class FakeAccountService {
  public:
    using Reply = HttpTestServer::Reply;
    using Request = HttpTestServer::Request;
    using Route = std::function<Reply(const Request&, HttpTestServer&)>;

    explicit FakeAccountService(HttpTestServer::Options options = {});

    // The base URL clients are given.
    std::string base() const { return server_->origin(); }
    HttpTestServer& server() { return *server_; }

    // The answer for "METHOD /path" (for example "POST /auth/token").
    void on(const std::string& method_and_path, Route route);
    void on(const std::string& method_and_path, Reply reply);

    std::vector<Request> requests_to(const std::string& path) const;

    static Reply json(int status, std::string body);
    // A session answer with these members, as a JSON text.
    static Reply session(const std::string& token, const std::string& refresh_token, const std::string& expires_in);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;  // guarded by mutex_
    std::unique_ptr<HttpTestServer> server_;
};

}  // namespace vesk::test
