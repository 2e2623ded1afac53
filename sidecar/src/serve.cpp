// The serve verb: one loopback listener for the HTTP API and the live
// WebSocket, over the trace store. Networking runs on one thread with C++20
// coroutines; the store's writes and reads each have a thread of their own.
#include "serve.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http_rules.h"
#include "common/http_client.h"
#include "common/diagnostics.h"
#include "common/pidfd.h"
#include "trace_store.h"
#include "trace_writer.h"
#include "ws_framing.h"

namespace corvid::sidecar {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace std::chrono_literals;

// Completion token that returns error codes in a tuple instead of throwing, so each failure is
// handled where it occurs.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bodies of the token-guarded API: an import batch holds records of up to
// 2,093,056 bytes each, in batches of about 800 KiB, so 16 MiB leaves room.
constexpr std::size_t api_body_limit = 16u << 20;
// One record of the largest size, wrapped in {"data": …}.
constexpr std::size_t inject_body_limit = (2u << 20) + (64u << 10);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void log(std::string_view message) { platform::log_line(message); }

// Every JSON answer carries no-store and a Content-Length set by prepare_payload. `version` echoes
// the request's HTTP version.
Response json_response(http::status status, const json& body, unsigned version = 11) {
    Response res{status, version};
    res.set(http::field::server, "corvid-sidecar");
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = body.dump();
    res.prepare_payload();
    return res;
}

// Errors share one body shape: {"ok": false, "error": message}.
Response error_response(http::status status, std::string_view message, unsigned version = 11) {
    return json_response(status, json{{"ok", false}, {"error", message}}, version);
}

// nullopt tells a missing header apart from one that is present but empty.
std::optional<std::string> header(const Request& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

std::optional<std::string> header(const Request& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

struct Target {
    std::string path;
    std::optional<std::string> session;  // ?session=
    std::optional<std::string> token;    // ?token=
};

// Only origin-form targets ("/path?query") are accepted; anything else yields nullopt and a 400.
// The path is kept percent-encoded, so the path comparisons elsewhere match only the literal
// spelling. A repeated parameter keeps its last value.
std::optional<Target> parse_target(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    Target t;
    t.path = std::string(parsed->encoded_path());
    for (auto param : parsed->params()) {
        if (param.key == "session") t.session = std::string(param.value);
        if (param.key == "token") t.token = std::string(param.value);
    }
    return t;
}

class WsSession;

using Frame = std::shared_ptr<const std::string>;

// What a replay of one captured HTTP request sends. It comes from our own
// proxies only and lives in memory only: the headers may hold credentials.
struct ReplayInfo {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Needs string url, method and body fields and an http or https URL. Headers are optional, and
// header values that are not strings are skipped.
std::optional<ReplayInfo> parse_replay(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* k) -> const std::string* {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (!text("url") || !text("method") || !text("body")) return std::nullopt;
    ReplayInfo info{*text("url"), *text("method"), {}, *text("body")};
    // rfind from position 0 is a prefix test.
    if (info.url.rfind("http://", 0) != 0 && info.url.rfind("https://", 0) != 0) return std::nullopt;
    if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
        for (auto& [k, v] : h->items()) {
            if (v.is_string()) info.headers.emplace_back(k, v.get<std::string>());
        }
    }
    return info;
}

// The JSON-RPC answer to `id` in a reply body: JSON, or an event stream.
std::optional<json> find_answer(const std::string& body, const json& id) {
    // A single reply object must carry result or error as well as the matching id. Inside an
    // array, the first element with the id is taken.
    auto match = [&](const json& m) -> std::optional<json> {
        if (m.is_object() && m.contains("id") && m["id"] == id && (m.contains("result") || m.contains("error"))) return m;
        if (m.is_array()) {
            for (const auto& e : m) {
                if (e.is_object() && e.contains("id") && e["id"] == id) return e;
            }
        }
        return std::nullopt;
    };
    // The body is tried as one JSON document first; if that fails it is read as an event stream.
    json whole = json::parse(body, nullptr, false);
    if (!whole.is_discarded()) return match(whole);
    std::string data;
    size_t pos = 0;
    // Event-stream parsing: "data:" lines (one leading space dropped) are joined with '\n', and a
    // blank line ends the event, which is then tried. For example, "data:
    // {\"id\":1,\"result\":{}}\r\n\r\n" yields that object once the \r is trimmed.
    while (pos <= body.size()) {
        size_t nl = body.find('\n', pos);
        std::string_view line(body.data() + pos, (nl == std::string::npos ? body.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (!data.empty()) {
                if (auto m = match(json::parse(data, nullptr, false))) return m;
            }
            data.clear();
        } else if (line.rfind("data:", 0) == 0) {
            line.remove_prefix(5);
            if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (!data.empty()) data += '\n';
            data.append(line);
        }
        // The last line may lack a newline; it is handled, and then the loop ends.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // An event not followed by a blank line at the end of the body is still tried.
    if (!data.empty()) return match(json::parse(data, nullptr, false));
    return std::nullopt;
}

// Lets replay threads hand their outcome back while the run lasts.
struct ReplayGate {
    // Held by shared_ptr so that detached replay threads can keep it after the Server is gone. ioc
    // is read and cleared under mutex.
    std::mutex mutex;
    asio::io_context* ioc = nullptr;
};

// Everything the connections share. Lives on the network thread, apart from
// the writer and reader, which hand their results back to it.
class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::io_context& ioc, const ServeOptions& options)
        : ioc_(ioc), options_(options), token_(options.token) {
        // The gate starts pointing at the run's io_context; close_replays clears it.
        gate_->ioc = &ioc_;
    }

    // Opens three connections to the same database: one for writes, one for reads, and one for
    // checkpoints. Any failure aborts the open. Each connection is then driven by its own object,
    // so reads do not wait behind writes.
    Result<void> open_store() {
        auto store = TraceStore::open(options_.db_path, TraceStore::Mode::ReadWrite);
        if (!store) return make_error(store.error());
        auto reads = TraceStore::open(options_.db_path, TraceStore::Mode::ReadWrite);
        if (!reads) return make_error(reads.error());
        auto checkpoints = TraceStore::open(options_.db_path, TraceStore::Mode::ReadWrite);
        if (!checkpoints) return make_error(checkpoints.error());
        checkpointer_ = std::make_unique<Checkpointer>(std::move(*checkpoints));
        (*store)->hand_off_checkpoints([cp = checkpointer_.get()](int pages) {
            if (pages >= Checkpointer::wal_pages) cp->request();
        });
        // The callback gets the records as stored. Frames of the form
        // {"type":"trace","data":<record>} are built there, then posted to the network thread,
        // which alone touches clients_.
        writer_ = std::make_unique<TraceWriter>(std::move(*store), [this](std::vector<json> stored) {
            auto frames = std::make_shared<std::vector<Frame>>();
            frames->reserve(stored.size());
            std::string text;
            for (const auto& rec : stored) {
                text.assign(R"({"type":"trace","data":)");
                append_json(text, rec);
                text += '}';
                // Each frame is copied out of `text`, which is reused so its buffer grows only
                // once.
                frames->push_back(std::make_shared<const std::string>(text));
            }
            asio::post(ioc_, [this, frames] { broadcast(*frames); });
        });
        // The read connection is driven as a TraceWriter without a callback and is used only
        // through run() jobs.
        reader_ = std::make_unique<TraceWriter>(std::move(*reads), nullptr);
        return {};
    }

    // Stops the workers; this is called after ioc.run() has returned.
    void close_store() {
        if (writer_) writer_->stop();
        if (reader_) reader_->stop();
        if (checkpointer_) checkpointer_->stop();
    }

    awaitable<void> listen(tcp::acceptor acceptor);
    awaitable<void> http_session(tcp::socket socket);

    // Raw pointers: a WsSession adds itself in run() and removes itself in finish().
    void join(WsSession* s) { clients_.insert(s); }
    void leave(WsSession* s) { clients_.erase(s); }
    void broadcast(const Frame& frame) { broadcast(std::vector<Frame>{frame}); }
    void broadcast(const std::vector<Frame>& frames);

    const ServeOptions& options() const { return options_; }

    // Replay threads post nothing once this has run.
    void close_replays() {
        // After this, a replay thread that finishes finds ioc null and posts nothing.
        std::lock_guard lock(gate_->mutex);
        gate_->ioc = nullptr;
    }

private:
    // Replay data stays in memory only and is keyed by the stored req_id. std::map is ordered by
    // id, so the overflow trim drops the smallest ids first: the 10,001st entry evicts the lowest.
    void remember_replay(std::int64_t id, ReplayInfo info) {
        // The oldest go first; a capture of thousands keeps the recent ones.
        constexpr std::size_t kept = 10000;
        replays_[id] = std::move(info);
        while (replays_.size() > kept) replays_.erase(replays_.begin());
    }
    void start_replay(std::int64_t id, const ReplayInfo& info);
    void broadcast_replay(const json& result) {
        // The live feed carries replay outcomes as {"type":"replay_result","data":…}.
        broadcast(std::make_shared<const std::string>(json{{"type", "replay_result"}, {"data", result}}.dump()));
    }

    awaitable<Response> handle(const Request& req, const Target& target);
    awaitable<Response> handle_inject(const Request& req);
    awaitable<Response> store_traces(std::vector<IncomingTrace> traces, const char* key, unsigned version);

    asio::io_context& ioc_;
    ServeOptions options_;
    // A copy of the options' token, since /rotate-token can replace it while the run lasts.
    std::string token_;
    std::unique_ptr<TraceWriter> writer_;
    std::unique_ptr<TraceWriter> reader_;
    std::unique_ptr<Checkpointer> checkpointer_;
    std::set<WsSession*> clients_;
    std::map<std::int64_t, ReplayInfo> replays_;
    std::shared_ptr<ReplayGate> gate_ = std::make_shared<ReplayGate>();
};

// One WebSocket client of the live feed, after the upgrade. Frames wait in a
// queue of bounded size with one write in flight; each write takes every
// frame waiting (up to a limit), so a burst costs a few writes rather than
// one per record. A client that falls behind past the bound is closed with a
// policy error (the page reconnects and reloads the history) instead of
// making the queue grow. Pongs and closes go through the same writer,
// between data writes.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    // `early` holds bytes the client sent after its upgrade request.
    WsSession(tcp::socket socket, std::shared_ptr<Server> server, std::string early)
        : socket_(std::move(socket)), server_(std::move(server)), early_(std::move(early)), wake_(socket_.get_executor()),
          watchdog_(socket_.get_executor()), keep_alive_(socket_.get_executor()) {}

    // Registers with the server, starts the writer and keep-alive coroutines (each holding a
    // shared_ptr to this session), then reads frames until the socket fails or the session is
    // closed.
    awaitable<void> run() {
        auto self = shared_from_this();
        server_->join(this);
        asio::co_spawn(socket_.get_executor(), write_loop(self), asio::detached);
        asio::co_spawn(socket_.get_executor(), keep_alive(self), asio::detached);
        // Client frames are parsed only to answer pings and closes, with a cap on message size.
        ws::FrameReader reader(client_message_limit);
        std::string buffer(16 << 10, '\0');
        bool first = true;
        while (!closed_) {
            std::string_view bytes;
            // Bytes the HTTP parser had already buffered past the upgrade request are fed first,
            // so no frame sent right after the handshake is lost.
            if (first && !early_.empty()) {
                bytes = early_;
            } else {
                auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
                if (ec) break;
                bytes = std::string_view(buffer.data(), n);
            }
            first = false;
            // Any bytes at all count as a sign of life for the keep-alive check.
            heard_ = true;
            for (auto& e : reader.feed(bytes)) on_event(e);
        }
        // A read error or the end of the stream ends the session.
        finish();
    }

    // Frames are shared, so broadcasting one to many clients does not copy it. A frame is always
    // admitted to an empty queue, even an oversized one. Otherwise, exceeding the limit closes the
    // client: with a 1 MiB limit and 900 KiB queued, a 200 KiB frame triggers overflow().
    void send(const std::vector<Frame>& frames) {
        if (closed_ || closing_) return;
        for (const auto& frame : frames) {
            // The bound counts the frames in the write in flight too.
            if (queued_bytes_ + frame->size() > server_->options().ws_queue_limit_bytes && queued_bytes_ > 0) {
                overflow();
                return;
            }
            queue_.push_back(frame);
            queued_bytes_ += frame->size();
        }
        // Cancelling the timer wakes write_loop, which waits on it as on a condition.
        wake_.cancel();
    }

private:
    // Client frames are not used; this bounds what one may make us skip.
    static constexpr std::uint64_t client_message_limit = 1u << 20;
    // One write takes frames up to about this many bytes (at least one).
    static constexpr std::size_t write_bytes = 1u << 20;
    // A client silent this long gets a ping; silent twice as long, the end.
    static constexpr auto keep_alive_interval = 150s;

    // Messages and pongs need nothing beyond the heard_ mark that run() has already set.
    void on_event(const ws::Event& e) {
        switch (e.kind) {
            case ws::Event::Kind::message:
            case ws::Event::Kind::pong: return;
            case ws::Event::Kind::ping:
                if (!closing_) {
                    // The pong echoes the ping's payload. It waits in control_, which write_loop
                    // writes before any data.
                    ws::append_frame(control_, ws::Opcode::pong, e.payload);
                    wake_.cancel();
                }
                return;
            case ws::Event::Kind::close:
                // Once our close has gone out, the client's close completes the handshake.
                if (closing_) {
                    // The answer to our close.
                    finish();
                    return;
                }
                // Answer with the same code, then end.
                start_close(e.code ? e.code : ws::close_code::normal, "");
                // The socket closes as soon as our answering close frame is written.
                end_after_write_ = true;
                return;
            case ws::Event::Kind::error:
                // The close code and reason come from the frame reader.
                log(fmt::format("a live-feed client sent a bad frame ({}); closing it", e.reason));
                if (closing_) {
                    finish();
                    return;
                }
                start_close(e.code, e.reason);
                end_after_write_ = true;
                return;
        }
    }

    // Drops the waiting frames and puts a close frame next in line.
    void start_close(std::uint16_t code, std::string_view reason) {
        // Queued data is dropped, but the write in flight still counts until it completes, which
        // is why queued_bytes_ falls back to in_flight_bytes_.
        closing_ = true;
        queue_.clear();
        queued_bytes_ = in_flight_bytes_;
        ws::append_close(control_, code, reason);
        wake_.cancel();
    }

    void overflow() {
        log("a live-feed client fell too far behind and was disconnected");
        start_close(ws::close_code::policy_error, "client too slow; reload the history");
        // A client that reads nothing never lets the close frame out: end
        // the connection ourselves if it has not ended by then.
        watchdog_.expires_after(2s);
        // The watchdog gives the client 2 s to answer the close before the socket is closed
        // anyway.
        asio::co_spawn(socket_.get_executor(), watchdog(shared_from_this()), asio::detached);
    }

    static awaitable<void> watchdog(std::shared_ptr<WsSession> self) {
        auto [ec] = co_await self->watchdog_.async_wait(use_tuple);
        // A cancelled timer (finish() ran) leaves the session alone.
        if (!ec && !self->closed_) self->finish();
    }

    // Pings a client that has sent nothing for a while, and ends one that
    // stays silent after the ping.
    static awaitable<void> keep_alive(std::shared_ptr<WsSession> self) {
        // On each 150 s tick: bytes heard resets the check; silence sends a ping; silence at the
        // next tick after a ping ends the session. A client therefore goes after between about 300
        // and 450 s of silence, depending on where its last bytes fell between ticks.
        bool pinged = false;
        while (!self->closed_) {
            self->keep_alive_.expires_after(keep_alive_interval);
            auto [ec] = co_await self->keep_alive_.async_wait(use_tuple);
            if (ec || self->closed_) co_return;
            if (self->heard_) {
                self->heard_ = false;
                pinged = false;
            } else if (pinged) {
                log("a live-feed client stopped answering; closing it");
                self->finish();
                co_return;
            } else if (!self->closing_) {
                ws::append_frame(self->control_, ws::Opcode::ping, "");
                self->wake_.cancel();
                pinged = true;
            }
        }
    }

    // Idempotent. Closing the socket ends the pending read in run(); cancelling the timers ends
    // the writer, watchdog and keep-alive coroutines.
    void finish() {
        if (closed_) return;
        closed_ = true;
        server_->leave(this);
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        wake_.cancel();
        watchdog_.cancel();
        keep_alive_.cancel();
    }

    // One write in flight at a time. wake_ is set to the far future, so it fires only when
    // cancelled.
    static awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
        std::string out;
        for (;;) {
            while (self->queue_.empty() && self->control_.empty() && !self->closed_) {
                self->wake_.expires_at(asio::steady_timer::time_point::max());
                co_await self->wake_.async_wait(use_tuple);
            }
            if (self->closed_) co_return;
            // Control frames first: a close ends what is written after it.
            out.clear();
            // Swapping moves any waiting control frames into `out` and empties control_ for the
            // next ones.
            out.swap(self->control_);
            // `ends` is sampled before the write: if a close is queued, no data frame may follow
            // it in this write.
            const bool ends = self->closing_;
            std::size_t taken = 0;
            // Frames are taken until `out` reaches write_bytes, always at least one. With 600 KiB
            // frames, the first leaves `out` under 1 MiB, so a second is added, and then the write
            // goes.
            while (!ends && !self->queue_.empty() && (taken == 0 || out.size() < write_bytes)) {
                const Frame& frame = self->queue_.front();
                ws::append_frame(out, ws::Opcode::text, *frame);
                taken += frame->size();
                self->queue_.pop_front();
            }
            // Bytes in flight stay counted in queued_bytes_ until the write finishes, so send()
            // sees the true backlog.
            self->in_flight_bytes_ = taken;
            auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(out), use_tuple);
            self->queued_bytes_ -= self->in_flight_bytes_;
            self->in_flight_bytes_ = 0;
            // A write error ends the session, and so does a close we sent in answer to the
            // client's. A close we started ourselves instead waits for the reply or the watchdog.
            if (ec || (ends && self->end_after_write_)) {
                self->finish();
                co_return;
            }
            // Our own close waits for the client's answer (or the watchdog).
            // Keep a large buffer from lingering after a burst.
            if (out.capacity() > 4 * write_bytes) std::string().swap(out);
        }
    }

    tcp::socket socket_;
    std::shared_ptr<Server> server_;
    std::string early_;
    std::deque<Frame> queue_;
    // Used by send() for the backlog limit.
    std::size_t queued_bytes_ = 0;     // waiting and in flight
    std::size_t in_flight_bytes_ = 0;
    std::string control_;              // control frames waiting, ready to write
    bool closing_ = false;             // a close frame is on its way: no more data
    bool end_after_write_ = false;     // close the socket once it is written
    bool closed_ = false;
    bool heard_ = false;               // something came in since the last keep-alive tick
    // Used as a condition signal for write_loop: cancelled to wake it.
    asio::steady_timer wake_;
    asio::steady_timer watchdog_;
    asio::steady_timer keep_alive_;
};

void Server::broadcast(const std::vector<Frame>& frames) {
    // A send may close a client, which leaves the set: walk a copy.
    std::vector<WsSession*> now(clients_.begin(), clients_.end());
    for (auto* c : now) {
        // A client closed earlier in this walk has left the set and is skipped.
        if (clients_.count(c)) c->send(frames);
    }
}

void Server::start_replay(std::int64_t id, const ReplayInfo& info) {
    // Sent from a thread of its own: an upstream may take its time.
    std::weak_ptr<Server> weak = weak_from_this();
    // The thread holds a weak_ptr, so it never keeps the Server alive, and its own copy of the
    // replay info.
    std::thread([weak, gate = gate_, id, info] {
        platform::HttpRequest request;
        request.method = info.method;
        request.url = info.url;
        request.headers = info.headers;
        request.body = info.body;
        // A two-minute timeout for the upstream.
        request.timeout = std::chrono::milliseconds(120000);
        auto start = std::chrono::steady_clock::now();
        auto reply = platform::http_send(request);
        double latency = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The JSON-RPC id is taken from the replayed body. A body that is not a JSON object gives
        // a null id, and find_answer then looks for an answer with a null id.
        json msg = json::parse(info.body, nullptr, false);
        json request_id = msg.is_object() && msg.contains("id") ? msg["id"] : json(nullptr);
        json result_json = nullptr, error_json = nullptr;
        // error_json is the serialized text of a JSON-RPC error object with code -32000, not a
        // nested object.
        auto fail = [&](std::string message) { error_json = json{{"code", -32000}, {"message", std::move(message)}}.dump(); };
        if (!reply.replied()) {
            fail("the replay could not reach the upstream: " + reply.error);
        } else if (auto answer = find_answer(reply.body, request_id)) {
            if (answer->contains("result")) result_json = (*answer)["result"].dump();
            if (answer->contains("error")) error_json = (*answer)["error"].dump();
        } else if (!reply.success()) {
            fail(fmt::format("the upstream answered the replay with HTTP status {}", reply.status));
        } else {
            fail("the upstream's answer to the replay holds no JSON-RPC response");
        }
        json result = {{"trace_id", id}, {"latency_ms", latency}, {"result_json", result_json}, {"error_json", error_json}};
        // Posting under the gate's lock means close_replays cannot clear ioc between the check and
        // the post.
        std::lock_guard lock(gate->mutex);
        if (!gate->ioc) return;
        asio::post(*gate->ioc, [weak, result] {
            // The weak_ptr check skips the broadcast if the Server has gone.
            if (auto self = weak.lock()) self->broadcast_replay(result);
        });
    }).detach();
}

awaitable<void> Server::listen(tcp::acceptor acceptor) {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // An aborted accept or a closed acceptor means stop() has run, so listening ends.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            log(fmt::format("accept failed: {}", ec.message()));
            // Other accept errors are logged, then retried after 100 ms, so a persistent error
            // does not spin the thread.
            asio::steady_timer pause(acceptor.get_executor(), 100ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Frames and answers are small: without TCP_NODELAY one can wait for
        // the peer's delayed ACK of the one before (40 ms on Linux).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Each connection runs as a coroutine of its own on the same thread.
        asio::co_spawn(acceptor.get_executor(), http_session(std::move(socket)), asio::detached);
    }
}

// A keep-alive loop over one TCP connection. The header is read first, so the route,
// authentication and size limits are decided before any body is read. Each read of a header or
// body gets a 120 s timeout.
awaitable<void> Server::http_session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // The header is parsed under the larger API limit; /inject lowers it later.
        parser.body_limit(api_body_limit);
        stream.expires_after(120s);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec) break;
        const Request& head = parser.get();
        const unsigned version = head.version();
        auto target = parse_target(head.target());

        std::optional<Response> early;
        bool is_inject = target && target->path == "/inject";
        if (!target) {
            early = error_response(http::status::bad_request, "malformed request target", version);
        } else if (target->path == "/ws" && websocket::is_upgrade(head)) {
            // For /ws the token comes from the query string; the other API paths take it from the
            // X-Auth-Token header.
            if (!token_matches(target->token.value_or(""), token_)) {
                early = error_response(http::status::forbidden, "missing or wrong token", version);
            } else {
                auto key = header(head, http::field::sec_websocket_key).value_or("");
                auto ws_version = header(head, http::field::sec_websocket_version).value_or("");
                // A key of 16 bytes in base64 is 24 characters, so anything longer is refused, and
                // so is an absent key.
                if (key.empty() || key.size() > 24) {
                    early = error_response(http::status::bad_request, "missing or bad Sec-WebSocket-Key", version);
                } else if (ws_version != "13") {
                    // 426, with the supported version advertised as the WebSocket protocol
                    // expects.
                    early = error_response(http::status::upgrade_required, "WebSocket version 13 is required", version);
                    early->set(http::field::sec_websocket_version, "13");
                } else {
                    // Any body of the upgrade request is read before answering, so it is not
                    // mistaken for WebSocket bytes.
                    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
                    if (rec) break;
                    http::response<http::empty_body> res{http::status::switching_protocols, version};
                    res.set(http::field::server, "corvid-sidecar");
                    res.set(http::field::upgrade, "websocket");
                    res.set(http::field::connection, "upgrade");
                    // The accept value is derived from the client's key as the WebSocket handshake
                    // requires.
                    res.set(http::field::sec_websocket_accept, ws::accept_key(key));
                    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
                    if (wec) break;
                    // From here on there is no stream timeout; the session's keep-alive deals with
                    // silent clients.
                    stream.expires_never();
                    // Bytes already buffered past the request belong to the WebSocket stream and
                    // are handed to the session.
                    std::string early_bytes = beast::buffers_to_string(buffer.data());
                    auto session = std::make_shared<WsSession>(stream.release_socket(), self, std::move(early_bytes));
                    // The session is awaited, so this coroutine lasts as long as the WebSocket; it
                    // then returns without the HTTP shutdown below.
                    co_await session->run();
                    co_return;
                }
            }
        } else if (is_inject) {
            // /inject takes one record at a time, so it gets the smaller limit.
            parser.body_limit(inject_body_limit);
            auto origin = header(head, http::field::origin);
            bool allowed_origin = origin_allowed(origin, options_.inject_origins);
            // CORS preflight: only allowed origins get a 204 with the permitted method and header,
            // cached for 600 s.
            if (head.method() == http::verb::options) {
                if (allowed_origin) {
                    Response res{http::status::no_content, version};
                    res.set(http::field::access_control_allow_methods, "POST");
                    res.set(http::field::access_control_allow_headers, "content-type");
                    res.set(http::field::access_control_max_age, "600");
                    early = std::move(res);
                } else {
                    early = error_response(http::status::forbidden, "origin may not inject traces", version);
                }
            } else if (head.method() != http::verb::post) {
                early = error_response(http::status::method_not_allowed, "use POST", version);
            } else {
                // check_inject answers with a refusal text, or nothing when the POST may proceed.
                // A text starting with "Content-Type" becomes a 415; any other becomes a 403.
                auto refused = check_inject({origin, header(head, http::field::content_type), header(head, http::field::host)},
                                            options_.inject_origins, options_.port);
                if (refused) {
                    bool wrong_type = refused->rfind("Content-Type", 0) == 0;
                    early = error_response(wrong_type ? http::status::unsupported_media_type : http::status::forbidden,
                                           *refused, version);
                }
            }
            // Early answers to /inject carry CORS headers only for allowed origins.
            if (early && allowed_origin) {
                early->set(http::field::access_control_allow_origin, *origin);
                early->set(http::field::vary, "Origin");
            }
        } else if (!token_matches(header(head, "X-Auth-Token").value_or(""), token_)) {
            early = error_response(http::status::forbidden, "missing or wrong X-Auth-Token", version);
        }

        if (early) {
            // The body, if any, is left unread: the connection ends here.
            early->keep_alive(false);
            early->prepare_payload();
            co_await http::async_write(stream, *early, use_tuple);
            break;
        }

        // The parser took the header under the API's limit; a smaller one
        // set afterwards is checked here.
        const std::size_t limit = is_inject ? inject_body_limit : api_body_limit;
        // A declared Content-Length over the limit is refused before any body is read.
        auto too_large = [&](std::uint64_t n) { return n > limit; };
        if (auto len = parser.content_length(); len && too_large(*len)) {
            auto res = error_response(http::status::payload_too_large, "request body too large", version);
            if (is_inject) {
                if (auto o = header(head, http::field::origin)) res.set(http::field::access_control_allow_origin, *o);
            }
            res.keep_alive(false);
            co_await http::async_write(stream, res, use_tuple);
            break;
        }
        auto expect = header(head, http::field::expect);
        // "100-continue" is answered only after all the checks above have passed, so a refused
        // client never sends its body.
        if (expect && beast::iequals(*expect, "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            auto [cec, cn] = co_await http::async_write(stream, cont, use_tuple);
            if (cec) break;
        }
        stream.expires_after(120s);
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
        // A chunked body has no length up front. Either the parser's own limit or the final size
        // check catches it here.
        if (bec == http::error::body_limit || (!bec && too_large(parser.get().body().size()))) {
            auto res = error_response(http::status::payload_too_large, "request body too large", version);
            if (is_inject) {
                if (auto o = header(parser.get(), http::field::origin)) res.set(http::field::access_control_allow_origin, *o);
            }
            res.keep_alive(false);
            co_await http::async_write(stream, res, use_tuple);
            break;
        }
        // Any other read error ends the connection without an answer.
        if (bec) break;
        const Request& req = parser.get();
        // (g++ 12 miscompiles co_await inside a conditional expression.)
        Response res;
        if (is_inject) {
            res = co_await handle_inject(req);
        } else {
            res = co_await handle(req, *target);
        }
        // The connection stays open only if the request allows it; `buffer` carries any pipelined
        // bytes into the next turn of the loop.
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    // Half-closing the send side lets the client read the last answer before seeing the end of the
    // stream.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Hands `traces` to the writer and answers once they are stored.
template <class Token>
auto async_store(TraceWriter& writer, std::vector<IncomingTrace> traces, Token&& token) {
    // Adapts the writer's callback to an asio completion. The handler is move-only in general, so
    // it is held in a shared_ptr that the copyable callback can carry. The result is posted back
    // to the handler's executor, so the awaiting coroutine resumes on the network thread.
    return asio::async_initiate<Token, void(std::string, std::size_t)>(
        [&writer](auto handler, std::vector<IncomingTrace> traces) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            writer.submit(std::move(traces), [ex, h](std::string error, std::size_t n) {
                asio::post(ex, [h, error = std::move(error), n]() mutable { (*h)(std::move(error), n); });
            });
        },
        token, std::move(traces));
}

// Runs a store job on a worker and answers with its error text (empty on
// success) and value.
using Job = std::function<Result<json>(TraceStore&)>;

template <class Token>
auto async_job(TraceWriter& worker, Job fn, Token&& token) {
    // The same adapter for arbitrary store jobs: a Result becomes an empty error text and a value,
    // or an error text and null.
    return asio::async_initiate<Token, void(std::string, json)>(
        [&worker](auto handler, Job fn) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            worker.run([ex, h, fn = std::move(fn)](TraceStore& store) {
                auto r = fn(store);
                std::string error = r ? std::string() : r.error();
                json value = r ? std::move(*r) : json(nullptr);
                asio::post(ex, [h, error = std::move(error), value = std::move(value)]() mutable {
                    (*h)(std::move(error), std::move(value));
                });
            });
        },
        token, std::move(fn));
}

// Answers {"ok": true, key: n} with the writer's count, or a 500 naming the storing error.
awaitable<Response> Server::store_traces(std::vector<IncomingTrace> traces, const char* key, unsigned version) {
    auto [error, n] = co_await async_store(*writer_, std::move(traces), asio::use_awaitable);
    if (!error.empty()) co_return error_response(http::status::internal_server_error, "storing failed: " + error, version);
    co_return json_response(http::status::ok, json{{"ok", true}, {key, n}}, version);
}

// Two body forms: a batch {"traces": [...]}, as the reporter posts, and a single {"data": record}.
// CORS headers for allowed origins are added to either answer.
awaitable<Response> Server::handle_inject(const Request& req) {
    const unsigned version = req.version();
    json body = json::parse(req.body(), nullptr, false);
    Response res;
    if (body.is_object() && body.contains("traces") && body["traces"].is_array()) {
        // A batch from one of our capture processes. Replay data is taken
        // only from those that know this run's capture secret.
        const bool trusted = !options_.capture_secret.empty() &&
                             token_matches(header(req, "X-Corvid-Capture-Secret").value_or(""), options_.capture_secret);
        // Entries that are not objects are skipped silently.
        std::vector<IncomingTrace> traces;
        std::weak_ptr<Server> weak = weak_from_this();
        for (auto& t : body["traces"]) {
            if (!t.is_object()) continue;
            IncomingTrace in{json(), false, nullptr};
            // Replay data is honoured only from a trusted batch, and only when it parses into a
            // usable request.
            if (auto r = t.find("_replay"); trusted && r != t.end()) {
                if (auto info = parse_replay(*r)) {
                    in.replayable = true;
                    asio::io_context* ioc = &ioc_;
                    // Once the record is stored, its req_id keys the replay data. remember_replay
                    // runs on the network thread via ioc, where replays_ lives, and is skipped if
                    // the Server has gone.
                    in.on_stored = [weak, ioc, info = std::move(*info)](const json& stored) {
                        auto id = stored.find("req_id");
                        // Records stored without an integer req_id are not remembered.
                        if (id == stored.end() || !id->is_number_integer()) return;
                        asio::post(*ioc, [weak, info, id = id->get<std::int64_t>()] {
                            if (auto self = weak.lock()) self->remember_replay(id, info);
                        });
                    };
                }
            }
            // _replay is removed from every record, trusted or not, before it reaches the store.
            t.erase("_replay");
            in.record = std::move(t);
            traces.push_back(std::move(in));
        }
        // A batch with no object entries answers 0 without touching the writer.
        if (traces.empty()) {
            res = json_response(http::status::ok, json{{"ok", true}, {"injected", 0}}, version);
        } else {
            res = co_await store_traces(std::move(traces), "injected", version);
        }
    } else if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) {
        res = error_response(http::status::bad_request, "expected a JSON object {\"data\": <trace record>}", version);
    } else {
        // Injected records are never replayable.
        std::vector<IncomingTrace> one;
        // Any _replay in a single record is discarded.
        body["data"].erase("_replay");
        one.push_back({std::move(body["data"]), false});
        res = co_await store_traces(std::move(one), "injected", version);
    }
    if (auto origin = header(req, http::field::origin); origin_allowed(origin, options_.inject_origins)) {
        res.set(http::field::access_control_allow_origin, *origin);
        res.set(http::field::vary, "Origin");
    }
    co_return res;
}

// Dispatch by exact path. need() gives a 405 naming the method a path expects, and parse_body
// accepts only a JSON object.
awaitable<Response> Server::handle(const Request& req, const Target& target) {
    const unsigned version = req.version();
    const auto method = req.method();
    const std::string& path = target.path;
    auto need = [&](http::verb v) -> std::optional<Response> {
        if (method == v) return std::nullopt;
        return error_response(http::status::method_not_allowed,
                              fmt::format("{} takes {}", path, std::string(http::to_string(v))), version);
    };
    auto parse_body = [&]() -> std::optional<json> {
        json body = json::parse(req.body(), nullptr, false);
        if (!body.is_object()) return std::nullopt;
        return body;
    };

    if (path == "/rotate-token") {
        if (auto bad = need(http::verb::post)) co_return *bad;
        auto body = parse_body();
        const json* token = body && body->contains("token") ? &(*body)["token"] : nullptr;
        // A token must be 1 to 1024 bytes, each from '!' to '~'. Spaces, control characters and
        // non-ASCII bytes fail the test (a char such bytes turn negative is also <= ' '), so "abc
        // def" is refused.
        if (!token || !token->is_string() || token->get_ref<const std::string&>().empty() ||
            token->get_ref<const std::string&>().size() > 1024 ||
            std::any_of(token->get_ref<const std::string&>().begin(), token->get_ref<const std::string&>().end(),
                        [](char c) { return c <= ' ' || c > '~'; })) {
            co_return error_response(http::status::bad_request, "expected {\"token\": <non-empty text>}", version);
        }
        // The new token applies to the requests that follow; WebSocket sessions already open are
        // not checked again.
        token_ = token->get<std::string>();
        log("auth token rotated");
        co_return json_response(http::status::ok, json{{"ok", true}}, version);
    }
    if (path == "/sessions") {
        if (auto bad = need(http::verb::get)) co_return *bad;
        // Read-only jobs go to the reader, so they do not wait behind queued writes.
        Job job = [](TraceStore& s) { return s.sessions(); };
        auto [error, value] = co_await async_job(*reader_, std::move(job), asio::use_awaitable);
        if (!error.empty()) co_return error_response(http::status::internal_server_error, error, version);
        co_return json_response(http::status::ok, value, version);
    }
    if (path == "/session-results") {
        if (auto bad = need(http::verb::get)) co_return *bad;
        if (!target.session || target.session->empty()) {
            co_return error_response(http::status::bad_request, "session is required", version);
        }
        std::string sid = *target.session;
        // (Built apart from the co_await: g++ 12 mangles a closure
        // temporary inside one.)
        Job job = [sid](TraceStore& s) { return s.session_results(sid); };
        auto [error, value] = co_await async_job(*reader_, std::move(job), asio::use_awaitable);
        if (!error.empty()) co_return error_response(http::status::internal_server_error, error, version);
        co_return json_response(http::status::ok, value, version);
    }
    if (path == "/delete-session") {
        if (auto bad = need(http::verb::post)) co_return *bad;
        auto body = parse_body();
        if (!body || !body->contains("session_id") || !(*body)["session_id"].is_string()) {
            co_return error_response(http::status::bad_request, "expected {\"session_id\": <text>}", version);
        }
        std::string sid = (*body)["session_id"].get<std::string>();
        // On the writer, so it removes what was stored before it.
        Job job = [sid](TraceStore& s) -> Result<json> {
            auto n = s.delete_session(sid);
            if (!n) return make_error(n.error());
            return json(*n);
        };
        // The job's value is the number of records deleted, returned as "deleted".
        auto [error, value] = co_await async_job(*writer_, std::move(job), asio::use_awaitable);
        if (!error.empty()) co_return error_response(http::status::internal_server_error, error, version);
        co_return json_response(http::status::ok, json{{"ok", true}, {"deleted", value}}, version);
    }
    if (path == "/inject-batch") {
        if (auto bad = need(http::verb::post)) co_return *bad;
        auto body = parse_body();
        if (!body || !body->contains("traces") || !(*body)["traces"].is_array()) {
            co_return error_response(http::status::bad_request, "expected {\"traces\": [<trace record>, …]}", version);
        }
        std::vector<IncomingTrace> traces;
        for (auto& t : (*body)["traces"]) {
            // Entries that are not objects are skipped, and none of these records is replayable.
            if (t.is_object()) traces.push_back({std::move(t), false});
        }
        if (traces.empty()) co_return json_response(http::status::ok, json{{"ok", true}, {"injected", 0}}, version);
        co_return co_await store_traces(std::move(traces), "injected", version);
    }
    if (path == "/replay") {
        if (auto bad = need(http::verb::post)) co_return *bad;
        auto body = parse_body();
        if (!body || !body->contains("trace_id") || !(*body)["trace_id"].is_number_integer()) {
            co_return error_response(http::status::bad_request, "expected {\"trace_id\": <integer>}", version);
        }
        const std::int64_t id = (*body)["trace_id"].get<std::int64_t>();
        // Remembered replay data starts the replay at once with a 202; the outcome arrives later
        // over the live feed as replay_result.
        if (auto it = replays_.find(id); it != replays_.end()) {
            start_replay(id, it->second);
            co_return json_response(http::status::accepted, json{{"ok", true}, {"trace_id", id}}, version);
        }
        // Otherwise the stored trace is read only to explain why it cannot be replayed; a missing
        // trace reads as null.
        Job job = [id](TraceStore& s) -> Result<json> {
            auto r = s.get(id);
            if (!r) return make_error(r.error());
            return r->value_or(json(nullptr));
        };
        auto [error, value] = co_await async_job(*reader_, std::move(job), asio::use_awaitable);
        http::status status = http::status::internal_server_error;
        std::string message;
        if (!error.empty()) {
            message = "reading the trace failed: " + error;
        } else if (value.is_null()) {
            status = http::status::not_found;
            message = fmt::format("there is no trace {}", id);
        } else if (value["req_id"].is_null()) {
            status = http::status::bad_request;
            message = fmt::format("trace {} cannot be replayed: only requests captured by the HTTP proxy can be sent again", id);
        } else {
            status = http::status::gone;
            message = fmt::format("trace {} can no longer be replayed: its upstream and credentials are kept in memory only, "
                                  "and serve has restarted since it was captured; capture the request again", id);
        }
        // The failure also goes out on the live feed, so pages waiting for a replay_result see it
        // too.
        broadcast_replay(json{{"trace_id", id},
                              {"latency_ms", 0},
                              {"result_json", nullptr},
                              {"error_json", json{{"code", -32000}, {"message", message}}.dump()}});
        co_return error_response(status, message, version);
    }
    // Always 501, whatever the method.
    if (path == "/conformance") {
        co_return error_response(http::status::not_implemented, "conformance checks are not available in this corvid-sidecar",
                                 version);
    }
    if (path.rfind("/oauth/", 0) == 0) {
        co_return error_response(http::status::not_implemented, "OAuth is not available in this corvid-sidecar", version);
    }
    // Any other path answers 404.
    co_return error_response(http::status::not_found, fmt::format("no endpoint {}", path), version);
}

// Ends the run when the parent process ends.
awaitable<void> watch_parent(pid_t pid, std::function<void(std::string)> stop) {
    // A pidfd becomes readable when the process ends. If pidfd_open fails with ESRCH the parent is
    // already gone, and the run stops at once. Other failures fall back to probing kill(pid, 0)
    // every 500 ms, where EPERM still means the process exists.
    auto ex = co_await asio::this_coro::executor;
    int fd = platform::pidfd_open(pid);
    if (fd >= 0) {
        asio::posix::stream_descriptor desc(ex, fd);
        auto [ec] = co_await desc.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        // A wait cancelled by the run ending does not call stop.
        if (ec == asio::error::operation_aborted) co_return;
    } else if (errno != ESRCH) {
        asio::steady_timer timer(ex);
        while (::kill(pid, 0) == 0 || errno == EPERM) {
            timer.expires_after(500ms);
            auto [ec] = co_await timer.async_wait(use_tuple);
            if (ec) co_return;
        }
    }
    // Reached when the pidfd fires, when the parent was already gone, or when the probe loop finds
    // no process.
    stop(fmt::format("parent process {} has ended; stopping", pid));
}

// Ends the run when standard input reaches its end (or fails). A thread of
// its own reads it, since it may be a file, which cannot be polled; it is
// left blocked when the run ends for another reason.
void watch_stdin(asio::io_context& ioc, std::function<void(std::string)> stop) {
    // Input is read and discarded. Only end of input or an error other than EINTR ends the loop.
    std::thread([&ioc, stop] {
        std::array<char, 4096> buf{};
        for (;;) {
            ssize_t n = ::read(0, buf.data(), buf.size());
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        // stop runs on the network thread, like every other caller of it.
        asio::post(ioc, [stop] { stop("standard input has ended; stopping"); });
    }).detach();
}

// Binds to loopback only, retrying every 100 ms until retry_ms has passed; a retry_ms of 0 makes a
// single attempt. The busy port is logged once. reuse_address lets the port be taken again while
// old connections linger in TIME_WAIT. The blocking sleep is acceptable because ioc is not running
// yet.
Result<tcp::acceptor> bind_with_retry(asio::io_context& ioc, unsigned short port, int retry_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
    bool told = false;
    for (;;) {
        tcp::acceptor acceptor(ioc);
        beast::error_code ec;
        tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        if (std::chrono::steady_clock::now() >= deadline) {
            return make_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
        }
        if (!told) {
            log(fmt::format("127.0.0.1:{} is busy ({}); retrying", port, ec.message()));
            told = true;
        }
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

// Runs everything on one thread: the 1 passed to io_context is its concurrency hint.
int run_serve(const ServeOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    asio::io_context ioc(1);
    // Signals are caught from the start, so one during the bind retry still
    // ends the run cleanly.
    asio::signal_set signals(ioc, SIGTERM, SIGINT);

    auto acceptor = bind_with_retry(ioc, options.port, options.bind_retry_ms);
    if (!acceptor) {
        log(acceptor.error());
        return 1;
    }
    // The server must be owned by a shared_ptr, because its coroutines and replay threads use
    // shared_from_this and weak_from_this.
    auto server = std::make_shared<Server>(ioc, options);
    if (auto r = server->open_store(); !r) {
        log(r.error());
        return 1;
    }
    if (options.token.empty()) log("CRVD_AUTH_TOKEN is not set: every API request and /ws will be refused");

    bool stopped = false;
    // Idempotent, and only ever called on the network thread. Closing the acceptor ends listen(),
    // cancelling the signals removes their pending wait, and stopping ioc makes run() return with
    // any open sessions still suspended.
    auto stop = [&](std::string why) {
        if (stopped) return;
        stopped = true;
        log(why);
        beast::error_code ignored;
        acceptor->close(ignored);
        signals.cancel();
        ioc.stop();
    };
    signals.async_wait([&](const beast::error_code& ec, int sig) {
        if (!ec) stop(fmt::format("received {}; stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    });
    // One copy of stop as a std::function, shared by both watchers.
    std::function<void(std::string)> stop_fn = stop;
    if (options.parent_pid) asio::co_spawn(ioc, watch_parent(*options.parent_pid, stop_fn), asio::detached);
    if (options.stop_at_stdin_end) watch_stdin(ioc, stop_fn);
    asio::co_spawn(ioc, server->listen(std::move(*acceptor)), asio::detached);
    log(fmt::format("listening on 127.0.0.1:{}; trace store {}", options.port, options.db_path.string()));
    // Returns only after stop().
    ioc.run();
    // Whatever was handed to the writer is written before the store closes.
    server->close_store();
    // Done after the store is closed; from here, replay threads still running post nothing.
    server->close_replays();
    return 0;
}

}  // namespace corvid::sidecar
