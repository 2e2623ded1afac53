#pragma once

// A stand-in for serve's HTTP API in tests of its clients: keep-alive
// HTTP/1.1 on 127.0.0.1 that answers the token proof (route::token_proof)
// under its token, or with a wrong proof when it plays another program on
// the port, and every other request with the test's status. It keeps every
// byte it receives, so a test can tell whether the token ever reached it.
// A successful /rotate-token takes the new token, as serve does.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/listener_proof.h"
#include "common/sidecar_protocol.h"

namespace corvid::testing {

class FakeServe {
public:
    struct Seen {
        std::string method, target, token, body;
    };

    // `proves`: false for a listener that answers the proof, but wrongly.
    // `port`: 0 for one the system picks.
    explicit FakeServe(std::string token, bool proves = true, std::uint16_t port = 0)
        : token_(std::move(token)), proves_(proves),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeServe() {
        stopping_ = true;
        boost::system::error_code ec;
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        } catch (...) {
        }
        thread_.join();
        // Its clients' kept connections end with it, as serve's do.
        close_connections();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
    }
    FakeServe(const FakeServe&) = delete;
    FakeServe& operator=(const FakeServe&) = delete;

    std::uint16_t port() const { return port_; }
    void set_status(int status) { status_ = status; }
    std::string token() const {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void set_token(std::string token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    // The requests other than the proof, in order.
    std::vector<Seen> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Ends every open connection from this side, as serve does with an
    // idle one.
    void close_connections() {
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Connections accepted so far, and proofs answered.
    int accepted() const { return accepted_; }
    int proofs() const { return proofs_; }
    // Every byte received, on every connection.
    std::string bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            ++accepted_;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    // Reads what comes, keeps it, and hands it to the parser.
    struct Logged {
        FakeServe* owner;
        boost::asio::ip::tcp::socket& socket;
        using executor_type = boost::asio::ip::tcp::socket::executor_type;
        template <class Buffers>
        std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
            std::size_t n = socket.read_some(b, ec);
            std::string got;
            for (auto it = boost::asio::buffer_sequence_begin(b);
                 it != boost::asio::buffer_sequence_end(b) && got.size() < n; ++it) {
                const std::size_t take = std::min(n - got.size(), it->size());
                got.append(static_cast<const char*>(it->data()), take);
            }
            std::lock_guard lock(owner->mutex_);
            owner->bytes_ += got;
            return n;
        }
        template <class Buffers>
        std::size_t read_some(const Buffers& b) {
            boost::system::error_code ec;
            std::size_t n = read_some(b, ec);
            if (ec) throw boost::system::system_error(ec);
            return n;
        }
    };

    void serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        const auto local = socket.local_endpoint(ec);
        const auto remote = socket.remote_endpoint(ec);
        if (ec) return;
        const int fd = socket.native_handle();
        {
            std::lock_guard lock(mutex_);
            open_.insert(fd);
        }
        const std::string client = common::end_text(remote.address().to_string(), remote.port());
        const std::string server = common::end_text(local.address().to_string(), local.port());
        Logged in{this, socket};
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            http::read(in, buffer, req, ec);
            if (ec || stopping_) break;
            http::response<http::string_body> res{http::status::ok, 11};
            if (req.target() == sidecar_protocol::route::token_proof) {
                const std::string challenge(req[sidecar_protocol::token_challenge_header]);
                const std::string key = proves_ ? token() : "not-the-token";
                ++proofs_;
                res.body() =
                    nlohmann::json{
                        {"ok", true},
                        {"proof", common::listener_proof(common::proof_label::token, key, challenge, client, server)}}
                        .dump();
            } else {
                const std::string shown(req[sidecar_protocol::auth_header]);
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(
                        {std::string(req.method_string()), std::string(req.target()), shown, req.body()});
                }
                const bool allowed = shown == token();
                res.result(allowed ? static_cast<http::status>(status_.load()) : http::status::forbidden);
                if (allowed && res.result() == http::status::ok &&
                    req.target() == sidecar_protocol::route::rotate_token) {
                    auto body = nlohmann::json::parse(req.body(), nullptr, false);
                    if (body.is_object() && body.contains("token") && body["token"].is_string()) {
                        std::lock_guard lock(mutex_);
                        token_ = body["token"].get<std::string>();
                    }
                }
                res.body() = R"({"ok":true})";
            }
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) break;
        }
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }

    mutable std::mutex mutex_;
    std::string token_;
    const bool proves_;
    std::atomic<int> status_{200};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> proofs_{0};
    std::set<int> open_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::vector<Seen> requests_;
    std::string bytes_;
};

}  // namespace corvid::testing
