/*
 * One thread accepts connections one at a time and serves each to its end before accepting the
 * next, so a second client waits until the first connection closes. Each request's method and body
 * go into seen_ under the mutex, while the connection count is atomic. The destructor sets
 * stopping_, then connects to the server itself to wake the blocking accept, then joins the
 * thread.
 */
#pragma once

// A keep-alive HTTP/1.1 server on 127.0.0.1 for tests of clients that keep
// their connection: it answers "answer" to every request and closes a
// connection after `per_connection` requests. Every answer after a
// connection's first waits `later_delay`.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvid::testing {

class KeepAliveServer {
public:
    explicit KeepAliveServer(int per_connection, std::chrono::milliseconds later_delay = std::chrono::milliseconds(0))
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, per_connection, later_delay] {
            namespace http = boost::beast::http;
            for (;;) {
                boost::asio::ip::tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                // Any accept error ends the thread as well, so no further connections are served
                // after one.
                if (ec || stopping_) return;
                ++connections_;
                boost::beast::flat_buffer buffer;
                for (int i = 0; i < per_connection; ++i) {
                    http::request<http::string_body> req;
                    http::read(socket, buffer, req, ec);
                    if (ec) break;
                    {
                        std::lock_guard lock(mutex_);
                        // Each entry is the method, a space and the body, such as "POST {}"; the
                        // target is not kept.
                        seen_.push_back(std::string(req.method_string()) + " " + req.body());
                    }
                    if (i > 0) std::this_thread::sleep_for(later_delay);
                    http::response<http::string_body> res{http::status::ok, 11};
                    res.body() = "answer";
                    // Only the last allowed answer drops keep-alive before the socket is shut
                    // down: with per_connection 3, answers 1 and 2 keep the connection and answer
                    // 3 closes it.
                    res.keep_alive(i + 1 < per_connection);
                    res.prepare_payload();
                    http::write(socket, res, ec);
                    if (ec) break;
                }
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            }
        });
    }
    ~KeepAliveServer() {
        stopping_ = true;
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            s.connect(acceptor_.local_endpoint());
        } catch (...) {
        }
        thread_.join();
    }
    // The acceptor was bound to port 0, so the system picked a free port; this reads the one
    // actually bound.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    int connections() const { return connections_; }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

}  // namespace corvid::testing
