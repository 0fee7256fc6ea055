/*
 * Performs one blocking HTTP or HTTPS request through WinHTTP and returns either the response or a
 * classified transport error. Both public entry points go through run, which checks the URL and
 * headers, opens session, connection and request, then sends, reads the status and headers, and
 * pulls the body in chunks. One deadline covers the whole exchange, enforced by a Watchdog thread
 * that shares the request handle with the calling thread. Once that thread exists, each return
 * goes through the local stop lambda, which joins it and settles who closes the handle.
 */
#include "common/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/win/http_client_win.h"
#include "common/win/wide.h"

namespace vesk::http {

namespace {

namespace winhttp = vesk::http::win;
using Clock = std::chrono::steady_clock;
constexpr DWORD kChunkBytes = 64 * 1024;

// Pairs the group from classify with the text from error_text. ERROR_WINHTTP_NAME_NOT_RESOLVED,
// for example, becomes Connect with "nome do servidor não encontrado".
TransportError error_of(DWORD error) {
    switch (winhttp::classify(error)) {
        case winhttp::ErrorClass::Timeout:
            return {TransportError::Kind::Timeout, winhttp::error_text(error)};
        case winhttp::ErrorClass::Connect:
            return {TransportError::Kind::Connect, winhttp::error_text(error)};
        case winhttp::ErrorClass::Tls:
            return {TransportError::Kind::Tls, winhttp::error_text(error)};
        case winhttp::ErrorClass::Cancelled:
            return {TransportError::Kind::Cancelled, winhttp::error_text(error)};
        case winhttp::ErrorClass::Other:
            break;
    }
    return {TransportError::Kind::Other, winhttp::error_text(error)};
}

// Owns the session and the connection, which close in reverse order of declaration on every
// return. The request handle stays out of it because the watchdog may have to close that one
// first, and a destructor would then close it a second time.
struct Handle {
    HINTERNET value = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET h) : value(h) {}
    ~Handle() {
        if (value != nullptr) {
            WinHttpCloseHandle(value);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return value != nullptr; }
};

// WinHTTP's blocking calls know per-step timeouts only and no cancel flag: a watchdog ends the request
// (closing its handle fails the call under way) at the whole request's deadline or once the flag is set.
class Watchdog {
  public:
    // The thread starts watching at once, so a flag already set can end the request before it is
    // sent. The cancel flag is read until stop joins the thread, so it must live at least that
    // long; null means no cancellation.
    Watchdog(HINTERNET request, Clock::time_point deadline, const std::atomic<bool>* cancel)
        : request_(request), deadline_(deadline), cancel_(cancel), thread_([this] { run(); }) {}
    ~Watchdog() { (void)stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    enum class Fired { No, Timeout, Cancelled };
    // Ends the watch; what it did is final once this returns. When it fired, the handle is closed already.
    Fired stop() {
        {
            // Setting done_ under the mutex keeps the wake-up from falling between the loop's
            // check and its wait, which would delay the join until the next timed wake.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        // Read without the lock, since the thread that writes it has been joined. A second call
        // skips the join and returns the same verdict.
        return fired_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            // The flag is looked at before the clock, so a request both cancelled and out of time
            // reports Cancelled.
            if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
                fire(Fired::Cancelled);
                return;
            }
            if (Clock::now() >= deadline_) {
                fire(Fired::Timeout);
                return;
            }
            // The flag has no way to wake us: look at it often enough that a cancel feels immediate.
            wake_.wait_until(lock, std::min(deadline_, Clock::now() + std::chrono::milliseconds(50)));
        }
    }
    // Runs with mutex_ held and at most once, because run returns right after it.
    void fire(Fired why) {
        fired_ = why;
        // Closing the handle fails the call under way and every later one.
        WinHttpCloseHandle(request_);
    }

    HINTERNET request_;
    Clock::time_point deadline_;
    const std::atomic<bool>* cancel_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    Fired fired_ = Fired::No;
    // Declared last so that it is initialized last: the new thread uses the mutex, the condition
    // variable and the flags straight away.
    std::thread thread_;
};

// Accepts plain digits only, so a sign, a space or a list gives nothing. Nineteen digits are at
// most 9999999999999999999, which fits in 64 bits, so stoull cannot throw for range.
std::optional<std::uint64_t> parse_length(const std::wstring& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of(L"0123456789") != std::wstring::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

std::expected<Response, TransportError> run(const Request& request, const StreamCallbacks* stream) {
    // Taken before any work, so that name lookup, connecting, redirects and the body all draw on
    // the same allowance.
    const auto deadline = Clock::now() + request.timeout;
    const std::wstring url = vesk::win::to_wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into url rather than copy.
    // The parts are not null-terminated and live only as long as url, hence the copies made below
    // with explicit lengths.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        return std::unexpected(TransportError{TransportError::Kind::Other, "endereço inválido"});
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query arrives apart from the path: "/a" and "?x=1" are joined into "/a?x=1".
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) {
        target = L"/";
    }

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
        // A line break inside a name or value would end the header early and make the rest a
        // header of its own, so the whole request is refused before any handle is opened.
        if ((name + value).find_first_of("\r\n") != std::string::npos) {
            return std::unexpected(
                TransportError{TransportError::Kind::Other, "cabeçalho inválido: " + name});
        }
        headers += vesk::win::to_wide(name + ": " + value + "\r\n");
    }

    Handle session(WinHttpOpen(L"falandro", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return std::unexpected(error_of(GetLastError()));
    }
    // These limits apply to each step, and the watchdog holds the total. The lower bound of 1
    // matters because WinHTTP reads 0 as no time limit.
    const int step_ms = static_cast<int>(
        std::clamp<std::int64_t>(request.timeout.count(), 1, std::numeric_limits<int>::max()));
    WinHttpSetTimeouts(session.value, step_ms, step_ms, step_ms, step_ms);
    Handle connection(WinHttpConnect(session.value, host.c_str(), parts.nPort, 0));
    if (!connection) {
        return std::unexpected(error_of(GetLastError()));
    }
    const std::wstring method = vesk::win::to_wide(request.method);
    HINTERNET raw_request =
        WinHttpOpenRequest(connection.value, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (raw_request == nullptr) {
        return std::unexpected(error_of(GetLastError()));
    }
    // Redirects only when asked, never from https to http, and a few at most.
    DWORD policy = request.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                            : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(raw_request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    // With redirects off, a 3xx answer comes back to the caller as the response, with its own
    // status.
    if (!request.follow_redirects) {
        DWORD feature = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(raw_request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
    }
    DWORD max_redirects = 5;
    WinHttpSetOption(raw_request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects,
                     sizeof(max_redirects));
    // Certificate checks stay WinHTTP's defaults (authority, name, dates): no security flag is ever lowered.

    Watchdog watchdog(raw_request, deadline, request.cancel);
    // Ends the request; the watchdog's verdict, if it fired, explains any failure that followed.
    auto stop = [&] {
        const auto fired = watchdog.stop();
        if (fired == Watchdog::Fired::No) {
            WinHttpCloseHandle(raw_request);
        }
        return fired;
    };
    // The caller's error is built from GetLastError before stop runs, so joining and closing
    // cannot overwrite the code. The watchdog's verdict replaces it, as a call broken by a closed
    // handle reports the closing and not the cause.
    auto fail = [&](TransportError error) -> std::unexpected<TransportError> {
        switch (stop()) {
            case Watchdog::Fired::Timeout:
                return std::unexpected(TransportError{TransportError::Kind::Timeout, "tempo esgotado"});
            case Watchdog::Fired::Cancelled:
                return std::unexpected(
                    TransportError{TransportError::Kind::Cancelled, "transferência cancelada"});
            case Watchdog::Fired::No:
                break;
        }
        return std::unexpected(std::move(error));
    };
    auto too_large = [&] {
        return fail({TransportError::Kind::TooLarge,
                     fmt::format("resposta maior que {} bytes", request.max_body_bytes)});
    };

    // Only the exact method "POST" carries a body; for any other, request.body is left unsent.
    const bool post = request.method == "POST";
    const auto body_size = static_cast<DWORD>(post ? request.body.size() : 0);
    if (!WinHttpSendRequest(raw_request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            post ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            body_size, body_size, 0) ||
        !WinHttpReceiveResponse(raw_request, nullptr)) {
        return fail(error_of(GetLastError()));
    }

    Response response;
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    WinHttpQueryHeaders(raw_request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    response.content_type =
        vesk::win::to_utf8(winhttp::query_header(raw_request, WINHTTP_QUERY_CONTENT_TYPE).value_or(L""));
    // A missing or unreadable length leaves content_length empty, and the running count in the
    // read loop is then the only limit on size.
    if (const auto length = winhttp::query_header(raw_request, WINHTTP_QUERY_CONTENT_LENGTH)) {
        response.content_length = parse_length(*length);
    }
    // An announced length over the limit ends the request before a byte of the body is read.
    if (response.content_length.value_or(0) > request.max_body_bytes) {
        return too_large();
    }
    // Called once, with status, type and length filled in and the body still empty.
    if (stream != nullptr && stream->on_start) {
        stream->on_start(response);
    }

    std::string chunk(kChunkBytes, '\0');
    std::uint64_t received = 0;
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(raw_request, chunk.data(), kChunkBytes, &read)) {
            return fail(error_of(GetLastError()));
        }
        // A successful read of zero bytes is how WinHTTP marks the end of the body.
        if (read == 0) {
            break;
        }
        received += read;
        // Checked before the chunk is handed on. With a limit of 100000, a first chunk of 65536
        // passes and a second of 40000 makes 105536 and fails; a streaming caller has already
        // received the first.
        if (received > request.max_body_bytes) {
            return too_large();
        }
        const std::string_view data(chunk.data(), read);
        if (stream == nullptr) {
            response.body.append(data);
        } else if (stream->on_data && !stream->on_data(data)) {
            return fail({TransportError::Kind::Cancelled, "transferência interrompida"});
        }
    }
    // A deadline reached after the last byte changes nothing: the answer is complete.
    (void)stop();
    return response;
}

}  // namespace

std::expected<Response, TransportError> perform(const Request& request) {
    return run(request, nullptr);
}

// The callbacks run on the calling thread between reads, so time spent in them counts against the
// deadline.
std::expected<Response, TransportError> perform_streaming(const Request& request,
                                                          const StreamCallbacks& callbacks) {
    return run(request, &callbacks);
}

}  // namespace vesk::http
