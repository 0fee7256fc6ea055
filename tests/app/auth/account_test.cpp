/*
 * Runs the account login over real loopback sockets: a scripted browser takes the port and state
 * from the authorize URL and calls back from its own thread, while a fake service answers the
 * token exchange. Tables pin the parts that need no network, such as callback verdicts, token
 * answers and stored session text, by pairing an input with its expected result. The last tests
 * keep sessions in a file protected through a private keyring and follow a refresh from the
 * background job to the saved file. Status lines are read through statuses(), which first joins
 * the browser's thread.
 */
#include "app/auth/account_auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <thread>

#include "app/auth/account_base.h"
#include "app/auth/login_values.h"
#include "app/auth/oauth_callback.h"
#include "app/jobs/background_jobs.h"
#include "app/jobs/job_results.h"
#include "common/env.h"
#include "common/http_client.h"
#include "common/secure_random.h"
#include "platform/browser.h"
#include "support/case_name.h"
#include "support/fake_account_service.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::FakeAccountService;
using test::TempDir;

// Returns the raw text after the first "name=", without percent-decoding, or an empty string when
// it is absent. It is a plain text search, so the name must not also be the tail of an earlier
// parameter's name.
std::string query_param(const std::string& url, const std::string& name) {
    const auto start = url.find(name + "=");
    if (start == std::string::npos) {
        return {};
    }
    const auto from = start + name.size() + 1;
    // For "?port=50000&state=x" and "port", start is 1, from is 6 and the '&' is at 11, which
    // leaves five characters, "50000". With no '&' after it, the count is larger than what is left
    // and substr stops at the end of the text.
    return url.substr(from, url.find('&', from) - from);
}

// Encodes even the characters that need no escaping ('A' becomes "%41"), so the result matches the
// original only if the receiver decodes before it compares.
std::string percent_encode_all(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // The cast gives the formatter a value from 0 to 255, so a byte above 0x7F still becomes
        // two hex digits, as 0xC3 does in "%C3".
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// Sends one raw request to the loopback listener and returns the answer's status line and body.
std::string visit(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port and address go into the structure in network byte order.
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // This text can't be mistaken for an answer, which would begin with "HTTP/1.1". Tests
        // compare against it to show that the listener has closed its port.
        return "connect failed";
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n = 0;
    // One recv may return only part of the answer, so reading goes on until the peer closes or an
    // error comes. The loop has no timeout and ends because the listener closes its connections.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A browser that follows the authorize page back to the listener with scripted request lines, in which
// "{state}" is the login's state, "{state-off}" that state with its last character changed and
// "{state-pct}" the state fully percent-encoded.
class TestBrowser {
  public:
    explicit TestBrowser(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    // A std::thread that is destroyed while joinable terminates the process, so a test that leaves
    // early through a failed ASSERT still needs this join.
    ~TestBrowser() { finish(); }

    // The answers' status lines, once every scripted request was made.
    const std::vector<std::string>& statuses() {
        // Joining first means the other thread has written its last entry before the vector is
        // read, which is why no lock is needed.
        finish();
        return statuses_;
    }

    // The returned function keeps a pointer to this object, so the browser must outlive the login
    // that uses it. It may be called once per browser: assigning to thread_ while it is still
    // joinable would terminate the process.
    std::function<std::expected<void, std::string>(const std::string&)> opener() {
        return [this](const std::string& url) -> std::expected<void, std::string> {
            authorize_url = url;
            state = query_param(url, "state");
            // stoi throws when the URL has no port parameter, so a malformed authorize URL fails
            // the test here.
            port = static_cast<std::uint16_t>(std::stoi(query_param(url, "port")));
            // Fetching the page is what makes the authorize request show up in the fake service's
            // records. The result is dropped because the scripted callbacks are sent either way.
            http::Request page;
            page.url = url;
            (void)http::perform(page);
            // The callbacks run on their own thread so that the opener can return and leave its
            // caller free to serve them. State and port are written before the thread starts and
            // only read in it.
            thread_ = std::thread([this] {
                // A copy, because the placeholders are replaced in place.
                for (std::string line : lines_) {
                    std::string off = state;
                    // The changed state keeps its length and alphabet: a final 'A' becomes 'B' and
                    // any other character becomes 'A', so it differs from the real one in exactly
                    // one place. The state must not be empty here.
                    off.back() = off.back() == 'A' ? 'B' : 'A';
                    // The closing brace is part of each name, so "{state}" does not match inside
                    // "{state-off}" and the order of replacement does not matter.
                    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{state-off}", off},
                                                      {"{state-pct}", percent_encode_all(state)},
                                                      {"{state}", state}}) {
                        for (auto at = line.find(name); at != std::string::npos; at = line.find(name)) {
                            line.replace(at, name.size(), value);
                        }
                    }
                    // The script holds only the request line; the Host header and the blank line
                    // that ends the request are added here.
                    const std::string answer = visit(port, line + "\r\nHost: 127.0.0.1\r\n\r\n");
                    // Keeps the text before the first line break. An answer without one, such as
                    // "connect failed", is kept whole because find then returns npos.
                    statuses_.push_back(answer.substr(0, answer.find("\r\n")));
                }
            });
            return {};
        };
    }

    // These three are filled when the opener runs; before that the strings are empty and the port
    // is 0.
    std::string authorize_url;
    std::string state;
    std::uint16_t port = 0;

  private:
    void finish() {
        // After a join the thread is no longer joinable, so statuses() and the destructor can both
        // call this. It also covers a browser that was never opened.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::vector<std::string> lines_;
    std::vector<std::string> statuses_;
    std::thread thread_;
};

// The settings refer to the browser through its opener, so the browser must live as long as they
// are used. The deadline bounds a login that hangs; a test that expects the timeout passes a
// shorter one.
LoginSettings quick_settings(TestBrowser& browser, std::chrono::milliseconds deadline = 10s) {
    LoginSettings settings = default_login_settings();
    settings.open_browser = browser.opener();
    settings.deadline = deadline;
    settings.request_timeout = 5s;
    return settings;
}

TEST(LoginValues, LengthsAlphabetAndChallenge) {
    const LoginValues a = make_login_values();
    const LoginValues b = make_login_values();
    // Unpadded base64url carries six bits a character, so 32 bytes take 43 characters and 16 bytes
    // take 22. The challenge is a SHA-256 digest of 32 bytes, hence the same length as the
    // verifier.
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 22u);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
    for (const std::string& s : {a.verifier, a.challenge, a.state}) {
        // Without '+', '/' and '=' the values can stand in a URL query unescaped.
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << s;
    }
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// One request line with the verdict it must get; code is the decoded code, or empty when the
// verdict is not Success.
struct VerdictCase {
    const char* line;
    CallbackVerdict::Kind kind;
    const char* code;
};

class CallbackVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(CallbackVerdicts, JudgeTheRequestLine) {
    // "ab-cd_E" is the state that the whole table is judged against. It has a '-' that one row
    // sends as %2D and a last letter that others change.
    const auto verdict = judge_callback(GetParam().line, "ab-cd_E");
    EXPECT_EQ(verdict.kind, GetParam().kind) << GetParam().line;
    // The code is compared for refusals too, so a refused request must not hand out the code it
    // carried.
    EXPECT_EQ(verdict.code, GetParam().code);
}

using Kind = CallbackVerdict::Kind;
// The rows also fix the order of the checks. An empty line is WrongMethod, so the method comes
// before the path, and a callback with neither state nor code is StateMismatch, so the state comes
// before the code. A repeated parameter takes its last value: "code=1&code=2" gives "2". '+'
// becomes a space, while a broken escape such as "%zz" stays as it is. Repeated spaces and a
// missing HTTP version are accepted, but a trailing slash makes another path.
INSTANTIATE_TEST_SUITE_P(
    Table, CallbackVerdicts,
    ::testing::Values(
        VerdictCase{"GET /oauth/callback?code=c1&state=ab-cd_E HTTP/1.1", Kind::Success, "c1"},
        VerdictCase{"GET /oauth/callback?state=ab%2Dcd_E&code=a+b%21 HTTP/1.1", Kind::Success, "a b!"},
        VerdictCase{"GET   /oauth/callback?code=1&code=2&state=x&state=ab-cd_E", Kind::Success, "2"},
        VerdictCase{"GET /oauth/callback?code=%zz&state=ab-cd_E HTTP/1.1", Kind::Success, "%zz"},
        VerdictCase{"GET /oauth/callback?code=&state=ab-cd_E HTTP/1.1", Kind::MissingCode, ""},
        VerdictCase{"GET /oauth/callback?state=ab-cd_E HTTP/1.1", Kind::MissingCode, ""},
        VerdictCase{"GET /oauth/callback?code=c&state=ab-cd_F HTTP/1.1", Kind::StateMismatch, ""},
        VerdictCase{"GET /oauth/callback?code=c HTTP/1.1", Kind::StateMismatch, ""},
        VerdictCase{"GET /oauth/callback HTTP/1.1", Kind::StateMismatch, ""},
        VerdictCase{"GET /oauth/callback?code=c&state=ab-cd_e HTTP/1.1", Kind::StateMismatch, ""},
        VerdictCase{"GET /favicon.ico HTTP/1.1", Kind::WrongPath, ""},
        VerdictCase{"GET /oauth/callback/?code=c&state=ab-cd_E HTTP/1.1", Kind::WrongPath, ""},
        VerdictCase{"POST /oauth/callback?code=c&state=ab-cd_E HTTP/1.1", Kind::WrongMethod, ""},
        VerdictCase{"", Kind::WrongMethod, ""}),
    [](const auto& param_info) { return test::case_name(param_info.param.line, param_info.index); });

TEST(CallbackAnswer, WholeResponseForBothOutcomes) {
    CallbackVerdict ok;
    ok.kind = Kind::Success;
    const std::string body_ok =
        "<!doctype html><meta charset=\"utf-8\"><title>Falandro</title><body style=\"font:16px "
        "system-ui;max-width:24rem;margin:15vh auto\">Pronto. Volte ao Falandro: esta aba pode ser fechada.";
    // The whole text is compared, so a changed header or a lost blank line shows up.
    // Content-Length is the byte count of the body.
    EXPECT_EQ(callback_answer(ok),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body_ok.size()) + "\r\nConnection: close\r\n\r\n" + body_ok);
    CallbackVerdict bad;
    bad.kind = Kind::WrongPath;
    // For the refusal only the status line and the closing sentence are fixed; the headers between
    // them are not compared here.
    EXPECT_TRUE(callback_answer(bad).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(callback_answer(bad).ends_with("Este link não confere. Volte ao Falandro."));
}

struct AnswerCase {
    const char* name;
    const char* body;
    const char* error;  // empty: accepted
};

class TokenAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TokenAnswers, OnlyCompleteSessionsAreAccepted) {
    // 1000 stands for the time of receipt in Unix seconds; these rows don't look at the resulting
    // expiry.
    const auto session = session_from_answer(GetParam().body, 1000);
    if (std::string(GetParam().error).empty()) {
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->token, "t");
        EXPECT_EQ(session->refresh_token, "r");
    } else {
        // This must stop the test before error() is read, since reading the error of an expected
        // that holds a value is undefined.
        ASSERT_FALSE(session);
        // Only the start is compared because the text for unparsable input may go on after
        // "resposta inválida: ".
        EXPECT_TRUE(session.error().starts_with(GetParam().error)) << session.error();
    }
}

// Both tokens must be non-empty strings and expires_in a positive whole JSON number; unknown
// members are ignored. An array parses as JSON, so it gets the missing-tokens error and not the
// parse error.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenAnswers,
    ::testing::Values(AnswerCase{"CompleteWithAnExtraMember",
                                 R"({"token":"t","refresh_token":"r","expires_in":3600,"x":1})", ""},
                      AnswerCase{"DecimalExpiry", R"({"token":"t","refresh_token":"r","expires_in":1.5})",
                                 "resposta sem tokens"},
                      AnswerCase{"ExpiryAsText", R"({"token":"t","refresh_token":"r","expires_in":"3600"})",
                                 "resposta sem tokens"},
                      AnswerCase{"ZeroExpiry", R"({"token":"t","refresh_token":"r","expires_in":0})",
                                 "resposta sem tokens"},
                      AnswerCase{"NegativeExpiry", R"({"token":"t","refresh_token":"r","expires_in":-5})",
                                 "resposta sem tokens"},
                      AnswerCase{"EmptyToken", R"({"token":"","refresh_token":"r","expires_in":5})",
                                 "resposta sem tokens"},
                      AnswerCase{"NumericRefreshToken", R"({"token":"t","refresh_token":7,"expires_in":5})",
                                 "resposta sem tokens"},
                      AnswerCase{"Array", R"([1])", "resposta sem tokens"},
                      AnswerCase{"NotJson", "não é json", "resposta inválida: "}),
    vesk::test::name_field);

TEST(TokenAnswerExpiry, ReceiptPlusLifetimeSaturating) {
    EXPECT_EQ(session_from_answer(R"({"token":"t","refresh_token":"r","expires_in":60})", 1000)->expiry,
              1060u);
    // The lifetime is the largest 64-bit value. Adding 1000 would wrap round to 999 and make the
    // session look long expired, so the sum must stop at the maximum.
    EXPECT_EQ(
        session_from_answer(R"({"token":"t","refresh_token":"r","expires_in":18446744073709551615})", 1000)
            ->expiry,
        18446744073709551615ull);
}

TEST(LoginFlow, OtherRequestsAreIgnoredAndTheCodeIsExchanged) {
    FakeAccountService service;
    service.on("POST /auth/token", FakeAccountService::session("tok-1", "ref-1", "3600"));
    // The first two requests fail on path and on method and must leave the login waiting. The
    // third carries "c%2D1", which has to reach the service decoded as "c-1".
    TestBrowser browser({"GET /favicon.ico HTTP/1.1", "POST /oauth/callback?code=x&state={state} HTTP/1.1",
                         "GET /oauth/callback?code=c%2D1&state={state} HTTP/1.1"});
    // The expiry counts from a moment inside login, so it is held between clock readings taken
    // before and after. An exact comparison would fail whenever a second ticked over in between.
    const std::uint64_t before = unix_now();
    const auto session = login(service.base(), quick_settings(browser));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->token, "tok-1");
    EXPECT_EQ(session->refresh_token, "ref-1");
    EXPECT_GE(session->expiry, before + 3600);
    EXPECT_LE(session->expiry, unix_now() + 3600);
    EXPECT_EQ(browser.statuses(), (std::vector<std::string>{"HTTP/1.1 400 Bad Request",
                                                            "HTTP/1.1 400 Bad Request", "HTTP/1.1 200 OK"}));

    // 49152 is the lowest port that callback_port_from can give.
    EXPECT_GE(browser.port, 49152);
    const auto authorize = service.requests_to("/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0].params.at("port"), std::to_string(browser.port));
    EXPECT_EQ(authorize[0].params.at("state").size(), 22u);
    const auto tokens = service.requests_to("/auth/token");
    ASSERT_EQ(tokens.size(), 1u);
    const auto body = nlohmann::json::parse(tokens[0].body);
    EXPECT_EQ(body.at("code"), "c-1");
    EXPECT_EQ(body.at("redirect_uri"), fmt::format("http://127.0.0.1:{}/oauth/callback", browser.port));
    // The service saw only the challenge at the authorize step. Hashing the verifier sent now must
    // give that same challenge, which proves that both came from one login.
    EXPECT_EQ(pkce_challenge(body.at("code_verifier").get<std::string>()),
              authorize[0].params.at("challenge"));
    // nlohmann::json keeps object keys sorted, so this equality also fixes the order of the
    // members.
    EXPECT_EQ(tokens[0].body, body.dump());  // compact
    // The listener is gone once the login is over.
    EXPECT_EQ(visit(browser.port, "GET / HTTP/1.1\r\n\r\n"), "connect failed");
}

// Request lines to send and the exact error of the login; an empty error means that the login must
// succeed.
struct EndCase {
    const char* name;
    std::vector<std::string> lines;
    const char* error;
};

class LoginEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(LoginEnds, StateAndCodeVerdictsEndTheLogin) {
    FakeAccountService service;
    service.on("POST /auth/token", FakeAccountService::session("t", "r", "60"));
    TestBrowser browser(GetParam().lines);
    // The row that never sends a valid callback waits out this whole deadline, so it is kept
    // short.
    const auto session = login(service.base(), quick_settings(browser, 3s));
    if (std::string(GetParam().error).empty()) {
        ASSERT_TRUE(session) << session.error();
        return;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), GetParam().error);
    // The service is ready to hand out a session, so an empty list shows that the login ended
    // before the exchange.
    EXPECT_TRUE(service.requests_to("/auth/token").empty());
    EXPECT_EQ(browser.statuses().back(), "HTTP/1.1 400 Bad Request");
}

// Unlike a wrong path, a wrong state or an empty code ends the login at once with its own error.
// The fully percent-encoded state succeeds because it is decoded before the comparison.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginEnds,
    ::testing::Values(
        EndCase{"empty_code", {"GET /oauth/callback?code=&state={state} HTTP/1.1"}, "callback sem código"},
        EndCase{"state_off_by_one",
                {"GET /oauth/callback?code=c&state={state-off} HTTP/1.1"},
                "estado do callback não confere"},
        EndCase{"no_state", {"GET /oauth/callback?code=c HTTP/1.1"}, "estado do callback não confere"},
        EndCase{"percent_encoded_state", {"GET /oauth/callback?code=c&state={state-pct} HTTP/1.1"}, ""},
        EndCase{"only_other_paths_until_the_deadline",
                {"GET /favicon.ico HTTP/1.1", "GET / HTTP/1.1"},
                "o login não foi concluído a tempo"}),
    vesk::test::name_field);

TEST(LoginFlow, ServiceRefusalsAndBadAnswersAfterTheCallback) {
    // The callback is valid in each round, so the error comes from the exchange. The third
    // argument of session() goes into the JSON as written: "1.5" becomes a decimal number and the
    // quoted 3600 a string.
    for (const auto& [reply, error] :
         {std::pair{FakeAccountService::json(401, "{}"), std::string("servidor recusou: 401")},
          std::pair{FakeAccountService::session("t", "r", "1.5"), std::string("resposta sem tokens")},
          std::pair{FakeAccountService::session("t", "r", "\"3600\""), std::string("resposta sem tokens")}}) {
        // A new service and browser for each round keep earlier requests and states out of the
        // next one.
        FakeAccountService service;
        service.on("POST /auth/token", reply);
        TestBrowser browser({"GET /oauth/callback?code=c&state={state} HTTP/1.1"});
        const auto session = login(service.base(), quick_settings(browser));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), error);
    }
}

// Anyone on the machine may connect to the callback port first and say nothing: the browser that comes
// next still completes the sign-in, once the silent connection has had its few seconds.
TEST(LoginFlow, ASilentConnectionIsDroppedAndTheBrowserAfterItSignsIn) {
    FakeAccountService service;
    service.on("POST /auth/token", FakeAccountService::session("tok", "ref", "60"));
    TestBrowser browser({"GET /oauth/callback?code=c&state={state} HTTP/1.1"});
    int silent = -1;
    LoginSettings settings = quick_settings(browser);
    // Shortened so that the silent connection gives way well before the login's ten-second
    // deadline.
    settings.connection_read_timeout = 300ms;
    // Copied before the member is replaced; calling settings.open_browser from inside the new
    // function would call itself without end.
    const auto open_browser = settings.open_browser;
    settings.open_browser = [&](const std::string& url) -> std::expected<void, std::string> {
        const auto port = static_cast<std::uint16_t>(std::stoi(query_param(url, "port")));
        silent = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The browser starts only after the silent connection is made, so the listener meets the
        // silent one first.
        return open_browser(url);
    };
    const auto session = login(service.base(), settings);
    ::close(silent);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->token, "tok");
    EXPECT_EQ(browser.statuses(), (std::vector<std::string>{"HTTP/1.1 200 OK"}));
}

TEST(LoginFlow, ASilentConnectionWaitsOnlyUntilTheDeadline) {
    FakeAccountService service;
    std::uint16_t port = 0;
    int silent = -1;
    LoginSettings settings = default_login_settings();
    // The read timeout keeps its default here, and no browser ever calls back. Only the login's
    // own deadline is shortened, so that is what has to end the wait.
    settings.deadline = 500ms;
    settings.open_browser = [&](const std::string& url) -> std::expected<void, std::string> {
        port = static_cast<std::uint16_t>(std::stoi(query_param(url, "port")));
        silent = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        (void)::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return {};
    };
    const auto started = std::chrono::steady_clock::now();
    const auto session = login(service.base(), settings);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "o login não foi concluído a tempo");
    // The limit is ten times the deadline, to leave room for a slow machine while still catching a
    // wait that ignores the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ::close(silent);
}

TEST(LoginFlow, ABrowserThatCannotOpenEndsTheLoginAndClosesTheListener) {
    std::uint16_t port = 0;
    LoginSettings settings = default_login_settings();
    settings.open_browser = [&](const std::string& url) -> std::expected<void, std::string> {
        port = static_cast<std::uint16_t>(std::stoi(query_param(url, "port")));
        return std::unexpected(std::string("não abri o navegador: sem navegador"));
    };
    // No fake service is started: the opener's error has to come back unchanged, before any token
    // exchange is tried.
    const auto session = login("http://127.0.0.1:1", settings);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "não abri o navegador: sem navegador");
    EXPECT_EQ(visit(port, "GET / HTTP/1.1\r\n\r\n"), "connect failed");
}

TEST(LoginFlow, TwoLoginsAtOnceKeepTheirOwnPortStateAndCode) {
    FakeAccountService service;
    // The tokens repeat the code that was exchanged, so a login that picked up the other one's
    // callback would show the wrong name.
    service.on("POST /auth/token", [](const FakeAccountService::Request& r, test::HttpTestServer&) {
        const auto code = nlohmann::json::parse(r.body).at("code").get<std::string>();
        return FakeAccountService::session("tok-" + code, "ref-" + code, "100");
    });
    TestBrowser first({"GET /oauth/callback?code=um&state={state} HTTP/1.1"});
    TestBrowser second({"GET /favicon.ico HTTP/1.1", "GET /oauth/callback?code=dois&state={state} HTTP/1.1"});
    // launch::async is needed for the two logins to overlap; deferred tasks would run one after
    // the other inside get().
    auto a = std::async(std::launch::async, [&] { return login(service.base(), quick_settings(first)); });
    auto b = std::async(std::launch::async, [&] { return login(service.base(), quick_settings(second)); });
    const auto session_a = a.get();
    const auto session_b = b.get();
    ASSERT_TRUE(session_a) << session_a.error();
    ASSERT_TRUE(session_b) << session_b.error();
    EXPECT_EQ(session_a->token, "tok-um");
    EXPECT_EQ(session_b->token, "tok-dois");
    EXPECT_NE(first.port, second.port);
    EXPECT_NE(first.state, second.state);
}

TEST(LoginFlow, OverTlsWithATrailingSlashBase) {
    TempDir dir;
    const auto certs = test::make_test_certificates(dir.path());
    // Stays in scope to the end of the test, because the login and the later refresh both connect
    // over TLS with a certificate from this test authority.
    const test::ScopedCertFile trust(certs.ca_file);
    test::HttpTestServer::Options tls;
    tls.cert_pem = certs.server_cert_pem;
    tls.key_pem = certs.server_key_pem;
    FakeAccountService service(tls);
    service.on("POST /auth/token", FakeAccountService::session("t", "r", "100"));
    service.on("POST /auth/refresh", FakeAccountService::session("t2", "r2", "200"));
    // Both added slashes must go; a base that kept one would put a double slash before "authorize"
    // in the URL checked below.
    const auto base = account_base_from(service.base() + "//");
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, service.base());
    TestBrowser browser({"GET /oauth/callback?code=c&state={state} HTTP/1.1"});
    const auto session = login(*base, quick_settings(browser));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(browser.authorize_url.starts_with(service.base() + "/authorize?challenge="));
    const auto refreshed = refresh_session(*base, session->refresh_token);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->token, "t2");
    const auto refresh_requests = service.requests_to("/auth/refresh");
    ASSERT_EQ(refresh_requests.size(), 1u);
    EXPECT_EQ(refresh_requests[0].body, R"({"refresh_token":"r"})");
}

// The port is 49152 plus the top 14 bits of the number. 0x00040000 has only bit 18 set, which
// gives 1 and so 49153; 0x0003FFFF lies wholly below those bits and gives 0. The largest input
// adds 16383 and lands on 65535.
TEST(LoopbackPorts, TopBitsWithTheHighRange) {
    EXPECT_EQ(callback_port_from(0), 49152);
    EXPECT_EQ(callback_port_from(0xFFFFFFFFu), 65535);
    EXPECT_EQ(callback_port_from(0x00040000u), 49153);
    EXPECT_EQ(callback_port_from(0x0003FFFFu), 49152);
}

TEST(LoopbackPorts, TakenPortsAreRetriedSixtyFourTimes) {
    // This listener stays open for the whole test and keeps its port occupied.
    auto taken = LoopbackListener::bind(secure_random_u32);
    ASSERT_TRUE(taken) << taken.error();
    // Reverses the port rule: port 49153 leaves 1 after the mask, and 1 shifted by 18 is 0x40000,
    // which maps to 49153 again.
    const std::uint32_t same = static_cast<std::uint32_t>(taken->port() & 0x3FFF) << 18;
    int calls = 0;
    const auto always_taken = LoopbackListener::bind([&] {
        ++calls;
        return same;
    });
    ASSERT_FALSE(always_taken);
    EXPECT_EQ(always_taken.error(), "nenhuma porta livre para o callback");
    EXPECT_EQ(calls, 64);
    calls = 0;
    // The first answer is the taken port. Later ones flip the lowest bit that counts, which gives
    // a neighbouring port, such as 49152 for 49153.
    const auto second_try = LoopbackListener::bind([&] { return ++calls == 1 ? same : same ^ (1u << 18); });
    ASSERT_TRUE(second_try) << second_try.error();
    EXPECT_EQ(calls, 2);
    EXPECT_NE(second_try->port(), taken->port());
}

TEST(AccountBase, OriginRuleAndTrailingSlashes) {
    // Comparing an expected with a string is true only if it holds a value, so these lines check
    // success as well. The host comes back in lower case.
    EXPECT_EQ(account_base_from("https://Conta.Example.com///"), "https://conta.example.com");
    EXPECT_EQ(account_base_from("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
    EXPECT_EQ(account_base_from("http://localhost:9"), "http://localhost:9");
    for (const char* bad : {"http://conta.example.com", "ftp://x", "wss://x.example", "https://x/api",
                            "https://u@x", "https://x?y", "conta.example.com", "https://x:0", ""}) {
        const auto base = account_base_from(bad);
        ASSERT_FALSE(base) << bad;
        EXPECT_TRUE(base.error().starts_with("FALANDRO_ACCOUNT_BASE inválida: ")) << base.error();
    }
    EXPECT_TRUE(kDefaultAccountBase.starts_with("https://"));
}

TEST(AccountBase, OnlyTheRealEnvironmentCountsNeverDotenv) {
    env::set_from_dotenv("FALANDRO_ACCOUNT_BASE", "http://127.0.0.1:9");
    EXPECT_EQ(account_base(), std::string(kDefaultAccountBase));
    // The setting belongs to the process, so it is removed before other tests run.
    env::unset("FALANDRO_ACCOUNT_BASE");
}

TEST(BrowserOpener, OnlyWebAddresses) {
    // The scheme is matched without regard to case, as the second address shows.
    EXPECT_TRUE(platform::is_web_url("https://falandro.app/notas"));
    EXPECT_TRUE(platform::is_web_url("HTTP://127.0.0.1:5/x"));
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "https://",
                            "x-falandro://a", "/usr/bin/xterm", "https://a\nb", ""}) {
        EXPECT_FALSE(platform::is_web_url(bad)) << bad;
        // The opener makes the same check itself, so a caller that skipped is_web_url still gets
        // the refusal.
        const auto opened = platform::open_in_browser(bad);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "endereço recusado: só http e https abrem no navegador");
    }
}

struct SessionTextCase {
    const char* name;
    const char* text;
    // nullopt means that the text must be rejected.
    std::optional<AccountSession> expected;
};

class SessionText : public ::testing::TestWithParam<SessionTextCase> {};

TEST_P(SessionText, ThreePartsWithTokensAndADecimalExpiry) {
    EXPECT_EQ(parse_session(GetParam().text), GetParam().expected) << GetParam().text;
}

// An explicit plus sign is accepted, a minus is not. 18446744073709551616 is one more than 64 bits
// can hold and must be rejected, not wrapped to 0. The byte 0xFF never occurs in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionText,
    ::testing::Values(SessionTextCase{"Plain", "t|r|123", AccountSession{"t", "r", 123}},
                      SessionTextCase{"PlusSignedExpiry", "t|r|+7", AccountSession{"t", "r", 7}},
                      SessionTextCase{"NoExpiry", "t|r|", std::nullopt},
                      SessionTextCase{"NoToken", "|r|1", std::nullopt},
                      SessionTextCase{"NoRefreshToken", "t||1", std::nullopt},
                      SessionTextCase{"FourParts", "t|r|1|2", std::nullopt},
                      SessionTextCase{"TwoParts", "t|r", std::nullopt},
                      SessionTextCase{"NegativeExpiry", "t|r|-1", std::nullopt},
                      SessionTextCase{"DecimalExpiry", "t|r|1.5", std::nullopt},
                      SessionTextCase{"ExpiryPastTheLimit", "t|r|18446744073709551616", std::nullopt},
                      SessionTextCase{"InvalidUtf8", "t\xFF|r|1", std::nullopt}),
    vesk::test::name_field);

TEST(SessionRefreshRule, LessThanAMinuteLeft) {
    EXPECT_TRUE(session_needs_refresh({"t", "r", 1059}, 1000));
    // Exactly 60 seconds left already counts as due; 61 does not.
    EXPECT_TRUE(session_needs_refresh({"t", "r", 1060}, 1000));
    EXPECT_FALSE(session_needs_refresh({"t", "r", 1061}, 1000));
    // Fifteen seconds are left here. Computing now + 60 would wrap round to 44 and make the
    // session look fresh, so the rule must hold near the top of the range too.
    EXPECT_TRUE(session_needs_refresh({"t", "r", 18446744073709551615ull}, 18446744073709551600ull));
}

class SessionWithKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed assertion in SetUp keeps the test body from running, so no test goes on without
        // its keyring.
        const auto error = test::start_private_keyring();
        ASSERT_FALSE(error) << *error;
    }
    // Members are built in this order: path needs dir, and file needs path.
    TempDir dir;
    std::filesystem::path path = dir / "Falandro/session.bin";
    SessionFile file{path, platform::ProtectOptions{"falandro-testes-sessao"}};
};

TEST_F(SessionWithKeyring, SavedProtectedPrivateAndReadBack) {
    const AccountSession session{"tok-secreto-123", "ref-secreto-456", 1700000000};
    ASSERT_TRUE(file.save(session));
    EXPECT_EQ(file.load(), session);
    // Reads the raw file, where neither token may appear as plain text.
    const std::string bytes = test::read_text(path);
    EXPECT_EQ(bytes.find("tok-secreto"), std::string::npos);
    EXPECT_EQ(bytes.find("ref-secreto"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another user's key, or a damaged file: no session.
    EXPECT_FALSE(SessionFile(path, platform::ProtectOptions{"outro-usuario"}).load());
    // Dropping the first byte shifts the remaining content, which load has to report as no session
    // and not as a wrong one.
    test::write_text(path, bytes.substr(1));
    EXPECT_FALSE(file.load());
    file.remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(file.load());
    file.remove();  // nothing to remove is fine
}

TEST_F(SessionWithKeyring, RunStartRefreshesOnlyASessionAboutToExpire) {
    FakeAccountService service;
    service.on("POST /auth/refresh", FakeAccountService::session("novo", "novo-ref", "3600"));
    JobSettings settings;
    settings.session_file = file;
    settings.base = [base = service.base()]() -> std::expected<std::string, std::string> { return base; };
    // Declared outside the blocks because the callback given to the jobs writes to it. It can be
    // set once; a second event would make set_value throw.
    std::promise<JobEvent> result;
    {
        // 120 seconds left is above the 60-second rule, so no request may go out; the 30 seconds
        // saved further down are below it.
        ASSERT_TRUE(file.save({"velho", "ref-velho", unix_now() + 120}));
        BackgroundJobs jobs([](JobEvent) { ADD_FAILURE() << "nothing is sent for a fresh session"; },
                            settings);
        EXPECT_FALSE(jobs.refresh_session_if_due());
    }
    EXPECT_TRUE(service.requests_to("/auth/refresh").empty());

    ASSERT_TRUE(file.save({"velho", "ref-velho", unix_now() + 30}));
    JobEvent event;
    {
        BackgroundJobs jobs([&](JobEvent e) { result.set_value(std::move(e)); }, settings);
        EXPECT_TRUE(jobs.refresh_session_if_due());
        // Waits for the callback while jobs is still alive; leaving the block first would destroy
        // it before the result is in hand.
        event = result.get_future().get();
    }
    // std::get throws on another alternative, so the kind of event is checked first.
    ASSERT_TRUE(std::holds_alternative<AccountEvent>(event));
    ASSERT_TRUE(std::get<AccountEvent>(event).result) << std::get<AccountEvent>(event).result.error();
    const auto requests = service.requests_to("/auth/refresh");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"refresh_token":"ref-velho"})");

    const auto log_dir = TempDir();
    const AppLogPtr log = AppLog::open(log_dir / "falandro.log");
    SettingsControllerDeps page;
    page.log = log;
    page.config_path = log_dir / "config.toml";
    SettingsController settings_page(std::move(page));
    // The event is handed on with a pointer to the session file, and loading that file afterwards
    // must give the new token in place of "velho".
    handle_job_result(event, JobResultContext{&settings_page, nullptr, false, &file});
    const auto saved = file.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token, "novo");
    EXPECT_NE(test::read_text(log_dir / "falandro.log").find("login concluído; sessão guardada"),
              std::string::npos);
}

}  // namespace
}  // namespace vesk::app
