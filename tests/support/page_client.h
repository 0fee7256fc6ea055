#pragma once

// A bare HTTP client for the page server's tests: it sends requests byte for byte as written (so a test can
// send what no browser would) and reads replies and event-stream blocks with a deadline.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/text.h"

namespace vesk::test {

struct PageReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The lookup is exact, so `name` must be given in lower case; an absent header and an empty
    // one both give an empty string.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class PageClient {
  public:
    // Connects synchronously, outside run() and its deadline. Failure does not throw; it only
    // shows in connected().
    explicit PageClient(std::uint16_t port) {
        boost::system::error_code ec;
        socket_.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
        connected_ = !ec;
    }

    bool connected() const { return connected_; }

    // `raw` is not copied into the write; the reference stays valid because run() returns only
    // after the handler has run.
    bool send(const std::string& raw) {
        boost::system::error_code result = boost::asio::error::timed_out;
        run(std::chrono::seconds(5), [&](auto done) {
            boost::asio::async_write(socket_, boost::asio::buffer(raw),
                                     [&, done](boost::system::error_code ec, std::size_t) {
                                         result = ec;
                                         done();
                                     });
        });
        return !result;
    }

    // Up to and including `delimiter`, or nothing when the connection ends or time runs out first.
    std::optional<std::string> read_until(const std::string& delimiter,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::size_t found = 0;
        boost::system::error_code result = boost::asio::error::timed_out;
        run(timeout, [&](auto done) {
            // A read may bring in more than the delimiter; `n` counts only up to its end. If
            // buffer_ already contains the delimiter, this completes without reading from the
            // socket.
            boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(buffer_), delimiter,
                                          [&, done](boost::system::error_code ec, std::size_t n) {
                                              result = ec;
                                              found = n;
                                              done();
                                          });
        });
        if (result) {
            return std::nullopt;
        }
        std::string text = buffer_.substr(0, found);
        // The remainder stays for the next call, such as the start of a body that arrived together
        // with its head.
        buffer_.erase(0, found);
        return text;
    }

    // Whether the server closes the connection within `timeout` (after what is already buffered).
    bool closed_within(std::chrono::milliseconds timeout) {
        boost::system::error_code result = boost::asio::error::timed_out;
        char byte = 0;
        buffer_.clear();
        // Bytes that still arrive are read and dropped one at a time, and each read gets the full
        // `timeout` again.
        for (;;) {
            run(timeout, [&](auto done) {
                boost::asio::async_read(socket_, boost::asio::buffer(&byte, 1),
                                        [&, done](boost::system::error_code ec, std::size_t) {
                                            result = ec;
                                            done();
                                        });
            });
            if (result) {
                // operation_aborted means the timer cancelled the read, so the connection was
                // still open; another error, such as end of file, counts as closed.
                return result != boost::asio::error::operation_aborted;
            }
        }
    }

    // Parses a head and, when there is a content-length, its body. Without that header the body
    // stays empty and what follows the head remains in buffer_, where next_event() can pick up a
    // stream.
    std::optional<PageReply> reply(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto head = read_until("\r\n\r\n", timeout);
        if (!head) {
            return std::nullopt;
        }
        PageReply r;
        std::size_t line_end = head->find("\r\n");
        const std::string status_line = head->substr(0, line_end);
        // The status code sits at offset 9 with 3 digits, so 12 characters are the least that can
        // hold it: "HTTP/1.1 200 OK" gives 200.
        if (status_line.size() < 12) {
            return std::nullopt;
        }
        r.status = std::stoi(status_line.substr(9, 3));
        std::size_t at = line_end + 2;
        while (at < head->size()) {
            const std::size_t end = head->find("\r\n", at);
            const std::string line = head->substr(at, end - at);
            at = end + 2;
            const std::size_t colon = line.find(':');
            // Also passes over the empty line that ends the head.
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = text::to_lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        if (auto length = r.header("content-length"); !length.empty()) {
            const std::size_t want = std::stoul(length);
            boost::system::error_code result = boost::asio::error::timed_out;
            // Part or all of the body may have come in with the head. With 100 bytes wanted and 30
            // buffered, the read waits for at least 70 more.
            if (buffer_.size() < want) {
                run(timeout, [&](auto done) {
                    boost::asio::async_read(socket_, boost::asio::dynamic_buffer(buffer_),
                                            boost::asio::transfer_at_least(want - buffer_.size()),
                                            [&, done](boost::system::error_code ec, std::size_t) {
                                                result = ec;
                                                done();
                                            });
                });
                if (result && buffer_.size() < want) {
                    return std::nullopt;
                }
            }
            r.body = buffer_.substr(0, want);
            buffer_.erase(0, want);
        }
        return r;
    }

    // One exchange on this connection.
    std::optional<PageReply> request(const std::string& raw) {
        if (!send(raw)) {
            return std::nullopt;
        }
        return reply();
    }

    // The next event-stream block whose event is not a comment: its fields by name.
    std::optional<std::map<std::string, std::string>> next_event(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (;;) {
            auto block = read_until("\n\n", timeout);
            if (!block) {
                return std::nullopt;
            }
            std::map<std::string, std::string> fields;
            std::size_t at = 0;
            while (at < block->size()) {
                std::size_t end = block->find('\n', at);
                const std::string line = block->substr(at, end - at);
                at = end + 1;
                const std::size_t colon = line.find(':');
                // A colon at position 0 marks a comment line. A block of only ": ping" therefore
                // leaves `fields` empty, and the loop waits for the next block with a fresh
                // `timeout`.
                if (colon == 0 || colon == std::string::npos) {
                    continue;
                }
                std::string value = line.substr(colon + 1);
                // Only one leading space belongs to the separator; further spaces are part of the
                // value.
                if (!value.empty() && value[0] == ' ') {
                    value.erase(0, 1);
                }
                fields[line.substr(0, colon)] = value;
            }
            if (!fields.empty()) {
                return fields;
            }
        }
    }

    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

  private:
    // Runs one operation started by `start`, which is handed the function its handler calls when done;
    // past `timeout` the operation is cancelled (its handler sees operation_aborted).
    template <class Start>
    void run(std::chrono::milliseconds timeout, Start start) {
        // An io_context that has run out of work is stopped, and without restart() the next run()
        // would return at once.
        io_.restart();
        boost::asio::steady_timer timer(io_, timeout);
        timer.async_wait([&](boost::system::error_code ec) {
            // `ec` is set when `done` cancelled the timer, so the socket is cancelled only on real
            // expiry.
            if (!ec) {
                boost::system::error_code ignored;
                socket_.cancel(ignored);
            }
        });
        start([&timer] { timer.cancel(); });
        // Returns once both the operation's and the timer's handlers have run, which keeps the
        // locals they capture by reference alive long enough.
        io_.run();
    }

    // Declared before socket_, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    std::string buffer_;
    // Set only in the constructor; close() or a connection lost later leaves it unchanged.
    bool connected_ = false;
};

}  // namespace vesk::test
