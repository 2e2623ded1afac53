#pragma once

// The live feed's session: one WebSocket client after the upgrade, over any
// stream (a socket in serve, Beast's test stream in the tests).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/diagnostics.h"
#include "common/listener_proof.h"
#include "common/sidecar_protocol.h"
#include "serve/hub.h"
#include "serve/server.h"
#include "serve/ws_framing.h"

namespace corvid::sidecar::serve {

// Ends a stream both ways: a socket's shutdown and close, or a test
// stream's close.
template <class Stream>
void end_stream(Stream& s) {
    beast::error_code ignored;
    if constexpr (requires { s.shutdown(asio::socket_base::shutdown_both, ignored); }) {
        s.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    if constexpr (requires { s.close(ignored); }) {
        s.close(ignored);
    } else {
        s.close();
    }
}

// One WebSocket client of the live feed, after the upgrade. Frames wait in a
// queue of bounded size with one write in flight; each write takes every
// frame waiting (up to a limit), so a burst costs a few writes rather than
// one per record. A client that falls behind past the bound is closed with a
// policy error (the page reconnects and reloads the history) instead of
// making the queue grow. Pongs and closes go through the same writer,
// between data writes.
template <class Stream>
class LiveFeedSession final : public FeedClient, public std::enable_shared_from_this<LiveFeedSession<Stream>> {
public:
    // `early` holds bytes the client sent after its upgrade request.
    // `must_prove`: the client showed no token, so the feed starts only once
    // it has passed the mutual proof (sidecar_protocol::frame::hello);
    // `proven` is told when it has.
    LiveFeedSession(Stream stream, std::shared_ptr<Server> server, std::string early, bool must_prove = false,
                    std::function<void()> proven = nullptr)
        : socket_(std::move(stream)), server_(std::move(server)), early_(std::move(early)),
          wake_(socket_.get_executor()), watchdog_(socket_.get_executor()), keep_alive_(socket_.get_executor()),
          proof_deadline_(socket_.get_executor()), proven_(!must_prove), on_proven_(std::move(proven)) {}

    awaitable<void> run() {
        auto self = this->shared_from_this();
        ws::FrameReader reader(client_message_limit);
        reader_ = &reader;
        if (proven_) {
            server_->join_feed(this);
        } else {
            reader.keep_messages(proof_message_limit);
            proof_deadline_.expires_after(proof_time);
            asio::co_spawn(socket_.get_executor(), proof_timeout(self), asio::detached);
        }
        asio::co_spawn(socket_.get_executor(), write_loop(self), asio::detached);
        asio::co_spawn(socket_.get_executor(), keep_alive(self), asio::detached);
        std::string buffer(16 << 10, '\0');
        bool first = true;
        while (!closed_) {
            std::string_view bytes;
            if (first && !early_.empty()) {
                bytes = early_;
            } else {
                auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
                if (ec) break;
                bytes = std::string_view(buffer.data(), n);
            }
            first = false;
            heard_ = true;
            for (auto& e : reader.feed(bytes)) on_event(e);
        }
        reader_ = nullptr;
        finish();
    }

    void send(const std::vector<Frame>& frames) override {
        if (closed_ || closing_ || !proven_) return;
        for (const auto& frame : frames) {
            // The bound counts the frames in the write in flight too.
            if (queued_bytes_ + weight(*frame) > server_->options().ws_queue_limit_bytes && queued_bytes_ > 0) {
                overflow();
                return;
            }
            queue_.push_back(frame);
            queued_bytes_ += weight(*frame);
        }
        wake_.cancel();
    }

private:
    // Client frames are not used; this bounds what one may make us skip.
    static constexpr std::uint64_t client_message_limit = 1u << 20;
    // One write takes frames up to about this many bytes (at least one).
    static constexpr std::size_t write_bytes = 1u << 20;
    // What a frame counts for in the queue's bound: a large record counts
    // as one of this size, so that one large record (or a request and its
    // answer) never gets the page's socket closed; many still do.
    static constexpr std::size_t large_frame_weight = 1u << 20;
    static std::size_t weight(const std::string& frame) { return std::min(frame.size(), large_frame_weight); }
    // A client silent this long gets a ping; silent twice as long, the end.
    static constexpr auto keep_alive_interval = std::chrono::seconds(150);
    // A client that has not passed the proof by then is closed; its
    // messages meanwhile are short.
    static constexpr auto proof_time = std::chrono::seconds(10);
    static constexpr std::uint64_t proof_message_limit = 1024;

    void on_event(const ws::Event& e) {
        switch (e.kind) {
            case ws::Event::Kind::message:
                if (!proven_) prove(e.payload);
                return;
            case ws::Event::Kind::pong: return;
            case ws::Event::Kind::ping:
                if (!closing_) {
                    ws::append_frame(control_, ws::Opcode::pong, e.payload);
                    wake_.cancel();
                }
                return;
            case ws::Event::Kind::close:
                if (closing_) {
                    // The answer to our close.
                    finish();
                    return;
                }
                // Answer with the same code, then end.
                start_close(e.code ? e.code : ws::close_code::normal, "");
                end_after_write_ = true;
                return;
            case ws::Event::Kind::error:
                common::log_line(fmt::format("a live-feed client sent a bad frame ({}); closing it", e.reason));
                if (closing_) {
                    finish();
                    return;
                }
                start_close(e.code, e.reason);
                end_after_write_ = true;
                return;
        }
    }

    void queue_text(std::string text) {
        auto frame = std::make_shared<const std::string>(std::move(text));
        queue_.push_back(frame);
        queued_bytes_ += weight(*frame);
        wake_.cancel();
    }

    // One step of the mutual proof: the page's hello, then its answer.
    void prove(const std::string& text) {
        namespace frame = sidecar_protocol::frame;
        if (closing_) return;
        json message = json::parse(text, nullptr, false);
        auto field = [&](const char* key) -> std::string {
            if (!message.is_object()) return {};
            auto it = message.find(key);
            return it != message.end() && it->is_string() ? it->template get<std::string>() : std::string();
        };
        const std::string type = field("type");
        if (page_nonce_.empty() && type == frame::hello && common::is_proof_challenge(field("nonce"))) {
            page_nonce_ = field("nonce");
            serve_nonce_ = common::new_proof_challenge();
            // The token of this moment is the one the answer is checked under.
            proof_token_ = server_->token();
            queue_text(json{{"type", frame::challenge},
                            {"nonce", serve_nonce_},
                            {"proof", common::listener_proof(common::proof_label::feed_serve, proof_token_, page_nonce_,
                                                             serve_nonce_, "")}}
                           .dump());
            return;
        }
        if (!page_nonce_.empty() && type == frame::answer &&
            common::listener_proof_matches(field("proof"), common::proof_label::feed_page, proof_token_, page_nonce_,
                                           serve_nonce_, "")) {
            proven_ = true;
            proof_token_.clear();
            proof_deadline_.cancel();
            if (reader_) reader_->keep_messages(0);
            if (on_proven_) on_proven_();
            queue_text(json{{"type", frame::ready}}.dump());
            server_->join_feed(this);
            return;
        }
        common::log_line("a live-feed client failed the token proof; closing it");
        start_close(ws::close_code::policy_error, "token proof failed");
        end_after_write_ = true;
    }

    static awaitable<void> proof_timeout(std::shared_ptr<LiveFeedSession> self) {
        auto [ec] = co_await self->proof_deadline_.async_wait(use_tuple);
        if (ec || self->closed_ || self->proven_) co_return;
        common::log_line("a live-feed client did not pass the token proof in time; closing it");
        self->finish();
    }

    // Drops the waiting frames and puts a close frame next in line.
    void start_close(std::uint16_t code, std::string_view reason) {
        closing_ = true;
        queue_.clear();
        queued_bytes_ = in_flight_bytes_;
        ws::append_close(control_, code, reason);
        wake_.cancel();
    }

    void overflow() {
        common::log_line("a live-feed client fell too far behind and was disconnected");
        start_close(ws::close_code::policy_error, "client too slow; reload the history");
        // A client that reads nothing never lets the close frame out: end
        // the connection ourselves if it has not ended by then.
        watchdog_.expires_after(std::chrono::seconds(2));
        asio::co_spawn(socket_.get_executor(), watchdog(this->shared_from_this()), asio::detached);
    }

    static awaitable<void> watchdog(std::shared_ptr<LiveFeedSession> self) {
        auto [ec] = co_await self->watchdog_.async_wait(use_tuple);
        if (!ec && !self->closed_) self->finish();
    }

    // Pings a client that has sent nothing for a while, and ends one that
    // stays silent after the ping.
    static awaitable<void> keep_alive(std::shared_ptr<LiveFeedSession> self) {
        bool pinged = false;
        while (!self->closed_) {
            self->keep_alive_.expires_after(keep_alive_interval);
            auto [ec] = co_await self->keep_alive_.async_wait(use_tuple);
            if (ec || self->closed_) co_return;
            if (self->heard_) {
                self->heard_ = false;
                pinged = false;
            } else if (pinged) {
                common::log_line("a live-feed client stopped answering; closing it");
                self->finish();
                co_return;
            } else if (!self->closing_) {
                ws::append_frame(self->control_, ws::Opcode::ping, "");
                self->wake_.cancel();
                pinged = true;
            }
        }
    }

    void finish() {
        if (closed_) return;
        closed_ = true;
        server_->hub().leave(this);
        end_stream(socket_);
        wake_.cancel();
        watchdog_.cancel();
        keep_alive_.cancel();
        proof_deadline_.cancel();
    }

    static awaitable<void> write_loop(std::shared_ptr<LiveFeedSession> self) {
        std::string out;
        for (;;) {
            while (self->queue_.empty() && self->control_.empty() && !self->closed_) {
                self->wake_.expires_at(asio::steady_timer::time_point::max());
                co_await self->wake_.async_wait(use_tuple);
            }
            if (self->closed_) co_return;
            // Control frames first: a close ends what is written after it.
            out.clear();
            out.swap(self->control_);
            const bool ends = self->closing_;
            std::size_t taken = 0;
            while (!ends && !self->queue_.empty() && (taken == 0 || out.size() < write_bytes)) {
                const Frame& frame = self->queue_.front();
                ws::append_frame(out, ws::Opcode::text, *frame);
                taken += weight(*frame);
                self->queue_.pop_front();
            }
            self->in_flight_bytes_ = taken;
            auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(out), use_tuple);
            self->queued_bytes_ -= self->in_flight_bytes_;
            self->in_flight_bytes_ = 0;
            if (ec || (ends && self->end_after_write_)) {
                self->finish();
                co_return;
            }
            // Our own close waits for the client's answer (or the watchdog).
            // Keep a large buffer from lingering after a burst.
            if (out.capacity() > 4 * write_bytes) std::string().swap(out);
        }
    }

    Stream socket_;
    std::shared_ptr<Server> server_;
    std::string early_;
    std::deque<Frame> queue_;
    std::size_t queued_bytes_ = 0;  // waiting and in flight, each frame by its weight
    std::size_t in_flight_bytes_ = 0;
    std::string control_;           // control frames waiting, ready to write
    bool closing_ = false;          // a close frame is on its way: no more data
    bool end_after_write_ = false;  // close the socket once it is written
    bool closed_ = false;
    bool heard_ = false;  // something came in since the last keep-alive tick
    asio::steady_timer wake_;
    asio::steady_timer watchdog_;
    asio::steady_timer keep_alive_;
    asio::steady_timer proof_deadline_;
    bool proven_;  // the feed may go out: a token was shown, or the proof passed
    std::function<void()> on_proven_;
    ws::FrameReader* reader_ = nullptr;  // run()'s, while it reads
    std::string page_nonce_, serve_nonce_, proof_token_;
};

}  // namespace corvid::sidecar::serve
