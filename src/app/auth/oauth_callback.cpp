/*
 * Reads the request line the browser sends back after sign-in, decides whether it completes the
 * login, and writes the page it gets in reply. Judging goes from method to path to query, and the
 * first mismatch settles the verdict. Query names and values pass through form decoding before
 * they are compared or kept. Nothing is stored between calls: the verdict carries the code, and
 * the answer depends only on whether it is a success.
 */
#include "app/auth/oauth_callback.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vesk::app {
namespace {

// Takes both letter cases; -1 marks a character that is no hexadecimal digit, which form_decode
// tests before it computes a byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        bool valid = true;
        // Decoding moves `i` past what it read, which is why the loop has no step of its own; a
        // bad sequence becomes U+FFFD.
        text::decode_utf8(bytes, i, valid);
        out += valid ? std::string(bytes.substr(start, i - start)) : std::string("\xEF\xBF\xBD");
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The first two whitespace-separated words.
std::pair<std::string_view, std::string_view> first_words(std::string_view line) {
    // Words that are missing come out as empty views: an empty line gives two of them and so fails
    // the method test in judge_callback.
    std::string_view words[2];
    std::size_t i = 0;
    for (auto& word : words) {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        word = line.substr(start, i - start);
    }
    return {words[0], words[1]};
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. A "%" with fewer than two characters
            // after it, as in "%4", is copied as it stands.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // UTF-8 is checked only once all bytes are gathered, since one character can span several
    // escapes: "%C3%A9" is a single "é".
    return replace_invalid_utf8(bytes);
}

std::string CallbackVerdict::error_text() const {
    switch (kind) {
        case Kind::Success:
            return {};
        case Kind::WrongMethod:
            return "método inesperado no callback";
        case Kind::WrongPath:
            return "caminho inesperado no callback";
        case Kind::MissingCode:
            return "callback sem código";
        case Kind::StateMismatch:
            return "estado do callback não confere";
    }
    return {};
}

CallbackVerdict judge_callback(std::string_view request_line, std::string_view expected_state) {
    CallbackVerdict verdict;
    const auto [method, target] = first_words(request_line);
    if (method != "GET") {
        verdict.kind = CallbackVerdict::Kind::WrongMethod;
        return verdict;
    }
    // With no "?" the position is npos, so the whole target is taken as the path and the query is
    // empty.
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    if (path != kCallbackPath) {
        verdict.kind = CallbackVerdict::Kind::WrongPath;
        return verdict;
    }
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::size_t start = 0;
    // For "code=a&state=b" (14 bytes) the first item ends at 6 and the next starts at 7; that one
    // ends at 14, and the start of 15 stops the loop.
    while (start <= query.size() && !query.empty()) {
        const std::size_t amp = std::min(query.find('&', start), query.size());
        const auto item = query.substr(start, amp - start);
        const auto eq = item.find('=');
        const std::string name = form_decode(item.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1));
        // A repeated parameter overwrites the earlier one, so the last counts; other names are
        // skipped.
        if (name == "code") {
            code = value;
        } else if (name == "state") {
            state = value;
        }
        start = amp + 1;
    }
    // The state is tested before the code, so a request with a foreign state is a mismatch whether
    // or not it brings a code.
    if (!state || *state != expected_state) {
        verdict.kind = CallbackVerdict::Kind::StateMismatch;
    } else if (!code || code->empty()) {
        verdict.kind = CallbackVerdict::Kind::MissingCode;
    } else {
        verdict.kind = CallbackVerdict::Kind::Success;
        verdict.code = std::move(*code);
    }
    return verdict;
}

std::string callback_answer(const CallbackVerdict& verdict) {
    const bool ok = verdict.kind == CallbackVerdict::Kind::Success;
    const std::string body = fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><title>Falandro</title><body style=\"font:16px "
        "system-ui;max-width:24rem;margin:15vh auto\">{}",
        ok ? "Pronto. Volte ao Falandro: esta aba pode ser fechada." : "Este link não confere. Volte ao Falandro.");
    // Content-Length counts bytes, as body.size() does: the "ã" in the refusal text counts as two.
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        ok ? "200 OK" : "400 Bad Request", body.size(), body);
}

}  // namespace vesk::app
