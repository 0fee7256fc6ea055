/*
 * Answers HTTP requests from a table of scripted routes keyed by method and path. on() fills the
 * table, and the server's handler looks each request up there, so a test can change answers while
 * the server runs.
 */
#include "support/fake_account_service.h"

namespace vesk::test {

FakeAccountService::FakeAccountService(HttpTestServer::Options options) {
    server_ = std::make_unique<HttpTestServer>(
        [this](const Request& request) {
            Route route;
            {
                // The route is copied under the lock and called after it is released, so a route
                // may itself call on() without deadlock.
                std::lock_guard lock(mutex_);
                const auto it = routes_.find(request.method + " " + request.path);
                if (it != routes_.end()) {
                    route = it->second;
                }
            }
            if (!route) {
                return json(404, R"({"error":"not found"})");
            }
            return route(request, *server_);
        },
        std::move(options));
    // A default page, which a later on() with the same key replaces.
    on("GET /authorize", [](const Request&, HttpTestServer&) {
        Reply r;
        r.content_type = "text/html";
        r.body = "<!doctype html><p>Entrar";
        return r;
    });
}

void FakeAccountService::on(const std::string& method_and_path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[method_and_path] = std::move(route);
}

void FakeAccountService::on(const std::string& method_and_path, Reply reply) {
    on(method_and_path, [reply](const Request&, HttpTestServer&) { return reply; });
}

std::vector<FakeAccountService::Request> FakeAccountService::requests_to(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : server_->requests()) {
        if (r.path == path) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

FakeAccountService::Reply FakeAccountService::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// expires_in goes in unquoted, so "3600" becomes the number 3600 and a test can pass another JSON
// type. The tokens are not escaped and must hold no quotes or backslashes.
FakeAccountService::Reply FakeAccountService::session(const std::string& token, const std::string& refresh_token,
                                                      const std::string& expires_in) {
    return json(200, "{\"token\":\"" + token + "\",\"refresh_token\":\"" + refresh_token +
                         "\",\"expires_in\":" + expires_in + "}");
}

}  // namespace vesk::test
