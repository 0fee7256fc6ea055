/*
 * Runs one libcurl transfer per call and turns its outcome into a Response or a TransportError.
 * Both entry points lead to run, which configures a fresh handle and blocks in curl_easy_perform
 * until the transfer ends. Meanwhile libcurl calls back on the same thread with a Transfer that
 * lives on run's stack: it gathers the head and body, and notes why a callback stopped the
 * transfer. run reads those notes before libcurl's own code, which cannot tell the reasons apart.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/env.h"

namespace vesk::http {

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    const Request* request = nullptr;
    const StreamCallbacks* stream = nullptr;  // null: collect the body
    CURL* handle = nullptr;
    Response response;
    bool started = false;
    bool aborted_by_sink = false;
    bool too_large = false;
    std::uint64_t received = 0;

    void fill_head() {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        char* type = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
            response.content_type = type;
        }
        // libcurl gives -1 for an unknown length, which leaves the field empty; an announced
        // length of 0 is kept.
        curl_off_t length = -1;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            response.content_length = static_cast<std::uint64_t>(length);
        }
    }

    // Takes effect once per transfer: from the first chunk, or from run when no body came. That
    // keeps on_start ahead of on_data.
    void start() {
        if (started) {
            return;
        }
        started = true;
        fill_head();
        if (stream != nullptr && stream->on_start) {
            stream->on_start(response);
        }
    }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer.start();
    const std::uint64_t limit = transfer.request->max_body_bytes;
    transfer.received += bytes;
    // Checked before the chunk is passed on, though after on_start. With a limit of 100, an
    // announced 500 stops at the first chunk; without a length, chunks of 60 and 50 stop at the
    // second, as 110 is over. Exactly 100 passes.
    if (transfer.received > limit || transfer.response.content_length.value_or(0) > limit) {
        transfer.too_large = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    if (transfer.stream == nullptr) {
        transfer.response.body.append(data, bytes);
        return bytes;
    }
    if (transfer.stream->on_data && !transfer.stream->on_data(std::string_view(data, bytes))) {
        transfer.aborted_by_sink = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& transfer = *static_cast<Transfer*>(user);
    const auto* cancel = transfer.request->cancel;
    // A nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which kind_of reports as
    // Cancelled. Relaxed order is enough, as no other data is read on the strength of the flag.
    return cancel != nullptr && cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

TransportError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return TransportError::Kind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return TransportError::Kind::Tls;
        case CURLE_ABORTED_BY_CALLBACK:
            return TransportError::Kind::Cancelled;
        default:
            return TransportError::Kind::Other;
    }
}

// Schemes are case-insensitive: "HTTPS://" is as secure as "https://" and must be held to the same rules.
bool starts_with(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    // Only the text is lowered, so the prefix must be given in lower case.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::expected<Response, TransportError> run(const Request& request, const StreamCallbacks* stream) {
    global_init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(TransportError{TransportError::Kind::Other, "libcurl não iniciou"});
    }
    CURL* h = easy.get();
    Transfer transfer;
    transfer.request = &request;
    transfer.stream = stream;
    transfer.handle = h;

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // No other scheme may ever be reached, not even through a redirect; an https request stays on https.
    const bool secure = starts_with(request.url, "https://");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An http request may be redirected to https, but not the other way round.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM-based resolver timeouts
    // The default of 30 seconds becomes 30000. libcurl takes 0 as no time limit at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto file = env::get_nonblank_from_process("SSL_CERT_FILE")) {
        // libcurl copies string options, so the value may go out of scope right after.
        curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
    }
    if (auto dir = env::get_nonblank_from_process("SSL_CERT_DIR")) {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
    }
    if (request.follow_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
        // Appending returns the head of the list, the same one once it exists. The old pointer is
        // therefore released before reset, which would otherwise free the list just extended.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    for (const auto& [name, value] : request.headers) {
        add_header(name + ": " + value);
    }
    add_header("Expect:");  // no 100-continue round trip before a body
    // libcurl keeps this pointer without copying the list, so the list is complete by now and
    // lives until the transfer is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The body is not copied either: it is read from the request during the transfer. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line on_progress would not run and cancel
    // would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // Both flags come with CURLE_WRITE_ERROR, which kind_of would turn into Other, so they are
        // tested first. An HTTP error status such as 404 is not a failure here: it arrives with
        // CURLE_OK.
        if (transfer.too_large) {
            return std::unexpected(
                TransportError{TransportError::Kind::TooLarge,
                               fmt::format("resposta maior que {} bytes", request.max_body_bytes)});
        }
        if (transfer.aborted_by_sink) {
            return std::unexpected(
                TransportError{TransportError::Kind::Cancelled, "transferência interrompida"});
        }
        std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
        return std::unexpected(TransportError{kind_of(code), std::move(message)});
    }
    transfer.start();  // an answer without a body still reports its head
    // A member is not moved implicitly on return; without std::move the body would be copied.
    return std::move(transfer.response);
}

}  // namespace

std::expected<Response, TransportError> perform(const Request& request) {
    return run(request, nullptr);
}

std::expected<Response, TransportError> perform_streaming(const Request& request,
                                                          const StreamCallbacks& callbacks) {
    return run(request, &callbacks);
}

}  // namespace vesk::http
