/*
 * Serves scripted answers over HTTP from a single handler. A POST whose path names a model takes
 * the next script entry, and anything else gets the 404 error object without using an entry up.
 * The static builders produce the JSON bodies, and the handler uses one of them for its own 404.
 * models() reads the recorded requests back through the same path parser that the handler uses.
 */
#include "support/fake_minutes_server.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vesk::test {

namespace {

constexpr std::string_view kPrefix = "/v1beta/models/";
constexpr std::string_view kSuffix = ":generateContent";

std::string model_of(const std::string& path) {
    // The size test demands at least one character between prefix and suffix, so an empty result
    // can stand for "no model". "/v1beta/models/m1:generateContent" gives "m1".
    if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) ||
        path.size() <= kPrefix.size() + kSuffix.size()) {
        return {};
    }
    return path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
}

}  // namespace

FakeMinutesServer::Answer FakeMinutesServer::text(const std::vector<std::string>& parts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& part : parts) {
        list.push_back({{"text", part}});
    }
    nlohmann::json body;
    body["candidates"] = nlohmann::json::array(
        {{{"content", {{"parts", list}, {"role", "model"}}}, {"finishReason", "STOP"}, {"index", 0}}});
    body["usageMetadata"] = {{"promptTokenCount", 812}, {"candidatesTokenCount", 240}};
    body["modelVersion"] = "gemini-flash-latest";
    Answer a;
    a.body = body.dump();
    return a;
}

FakeMinutesServer::Answer FakeMinutesServer::error(int code, const std::string& message,
                                                   const std::string& status) {
    Answer a;
    a.status = code;
    a.body = nlohmann::json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump();
    return a;
}

FakeMinutesServer::FakeMinutesServer(std::vector<Answer> script, HttpTestServer::Options tls)
    : script_(std::move(script)),
      server_(
          [this](const HttpTestServer::Request& request) {
              HttpTestServer::Reply reply;
              if (request.method != "POST" || model_of(request.path).empty()) {
                  const Answer missing = error(404, "Requested entity was not found.", "NOT_FOUND");
                  reply.status = missing.status;
                  reply.body = missing.body;
                  return reply;
              }
              // The index grows past the end of the script and is clamped on use: with two
              // entries, requests 0, 1 and 2 get entries 0, 1 and 1. An empty script gives a
              // default Answer, status 200 with an empty body.
              const std::size_t index = next_++;
              const Answer& answer =
                  script_.empty() ? Answer{} : script_[std::min(index, script_.size() - 1)];
              if (answer.stall.count() > 0) {
                  server_.stall(answer.stall);
              }
              reply.status = answer.status;
              reply.body = answer.body;
              return reply;
          },
          std::move(tls)) {}

std::vector<std::string> FakeMinutesServer::models() const {
    std::vector<std::string> out;
    // A request whose path did not parse still adds an empty string, so positions match those of
    // requests().
    for (const auto& r : server_.requests()) {
        out.push_back(model_of(r.path));
    }
    return out;
}

}  // namespace vesk::test
