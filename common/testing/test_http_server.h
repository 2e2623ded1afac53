#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: each request is recorded
// and answered by the test's handler, one connection per request. Given a
// certificate and its key it speaks TLS (https).

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"

namespace corvid::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Keys were lowered when recorded, so the name must be passed in lower case; a missing header
    // gives an empty string, which is why has_header exists to tell it from an empty value.
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before the reply is written.
    std::chrono::milliseconds delay{0};
};

inline CannedReply reply(int status, std::string body = {}) {
    CannedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The server's certificate chain and private key, both PEM files.
struct TlsMode {
    std::string certificate_chain_file;
    std::string private_key_file;
};

class TestHttpServer {
public:
    using Handler = std::function<CannedReply(const RecordedRequest&)>;

    // The certificate and key are loaded before any socket is opened; Boost.Asio reports a file
    // that cannot be loaded by throwing.
    TestHttpServer(Handler handler, const TlsMode& tls) : TestHttpServer(std::move(handler), make_tls(tls)) {}

    // Port 0 lets the kernel choose, and port_ is read back after listen so port() is usable at
    // once. acceptor_ is built on io_, which works only because io_ is declared before it; the
    // accept thread starts last, so it sees a listening acceptor.
    explicit TestHttpServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
        : handler_(std::move(handler)), tls_(std::move(tls)), acceptor_(io_) {
        namespace asio = boost::asio;
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    // The flag is set before the wake-up connection, so accept_loop finds it under the lock and
    // returns instead of serving that connection; it also cuts short any reply that is still
    // waiting out its delay.
    ~TestHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        // Wakes the blocked accept.
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        } catch (...) {
        }
        accept_thread_.join();
        // Once the accept thread is joined, no connection thread can be added. They are swapped
        // out under the lock and joined without it, because their serve calls still need the
        // mutex.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
    }

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Returns a copy, so callers can inspect it while connection threads keep appending.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Only requests that take the handler after this call see it; a request already being served
    // keeps the copy it took.
    void set_handler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

private:
    // accept blocks without the lock, and stopping_ is checked only after it returns. A failed
    // accept is skipped and the loop goes on. Every connection thread captures this, so the
    // destructor must join all of them.
    void accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (ec) continue;
            connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    static std::shared_ptr<boost::asio::ssl::context> make_tls(const TlsMode& tls) {
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file(tls.certificate_chain_file);
        context->use_private_key_file(tls.private_key_file, boost::asio::ssl::context::pem);
        return context;
    }

    // Without TLS, the one socket serves as both the stream and the plain socket. A failed
    // handshake drops the connection before anything is recorded; errors from the closing TLS
    // shutdown are ignored.
    void serve(boost::asio::ip::tcp::socket socket) {
        if (!tls_) return serve_on(socket, socket);
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> secure(socket, *tls_);
        boost::system::error_code ec;
        secure.handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) return;
        serve_on(secure, socket);
        secure.shutdown(ec);
    }

    template <class Stream>
    void serve_on(Stream& stream, boost::asio::ip::tcp::socket& socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // 64 << 20 lets a request body reach 64 MiB (67108864 bytes).
        parser.body_limit(64u << 20);
        boost::system::error_code ec;
        http::read(stream, buffer, parser, ec);
        // A request that is malformed, cut off, or over the limit is neither recorded nor
        // answered.
        if (ec) return;
        const auto& req = parser.get();
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        // Map assignment overwrites, so a repeated header keeps only its last value.
        for (const auto& field : req) {
            rec.headers[common::ascii_lower(field.name_string())] = std::string(field.value());
        }
        rec.body = req.body();
        // The handler is called without the lock, so one that is slow, or that calls requests() or
        // set_handler, does not block other connections or deadlock.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(rec);
            handler = handler_;
        }
        // An empty handler gives the default reply: status 200 with an empty body.
        CannedReply reply = handler ? handler(rec) : CannedReply{};
        // The wait returns true as soon as stopping_ is set, and the reply is then never written,
        // so the destructor does not sit out the full delay.
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) return;
        }
        // 11 is Beast's encoding of HTTP/1.1. Any integer is cast to a status, so a test can send
        // codes that are not standard.
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.body() = reply.body;
        // With keep-alive off the reply carries Connection: close, and prepare_payload sets
        // Content-Length from the body after the canned headers are applied.
        res.keep_alive(false);
        res.prepare_payload();
        http::write(stream, res, ec);
        // Only plain TCP is shut down here; over TLS, serve sends the TLS shutdown after this
        // returns.
        if (!tls_) socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    Handler handler_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
inline std::uint16_t unused_local_port() {
    // The acceptor closes on return, so the port is free but may be taken by anyone before the
    // test uses it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

}  // namespace corvid::testing
