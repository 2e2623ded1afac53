// The HTTP reverse proxy: every request goes to the upstream with its
// end-to-end headers, and the answer comes back as the upstream sends it,
// piece by piece, so event streams are not held up. JSON-RPC bodies are
// recorded on the way; recording never changes what passes, apart from the
// absolute `endpoint` URL of an SSE stream, which must name the proxy.
#include "capture/http_proxy.h"

#include <malloc.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/proxy_rules.h"
#include "capture/record_budget.h"
#include "capture/record_maker.h"
#include "capture/sse_relay.h"
#include "common/diagnostics.h"
#include "common/json_limits.h"
#include "common/read_limits.h"
#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "net/accept_loop.h"
#include "net/connections.h"
#include "net/hangup_watch.h"
#include "net/lingering_close.h"
#include "net/listen.h"
#include "net/peer_user.h"
#include "net/upstream_client.h"
#include "sinks/record_sink.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t request_body_limit = 64u << 20;
// The proxy's connections: a client here shows no credential, so all its
// bodies count against one budget of this size.
net::ConnectionLimits proxy_limits() {
    net::ConnectionLimits limits;
    limits.unauthenticated_body_budget = 256u << 20;
    return limits;
}
// A JSON answer up to this long is kept whole for its records (which carry
// its payload whole or cut at record_payload_limit); a longer one is passed
// on as it comes and recorded cut from what a LongLine keeps of it, as the
// stdio relay does with a line over the same bound.
constexpr std::size_t recorded_body_limit = request_body_limit;

// Reads take up to this much at once, so that an answer that has come
// whole is read whole.
constexpr std::size_t read_size = 16384;
// A client's request (head and body) is read in reads of this size at least.
constexpr std::size_t client_read_size = 4096;
// What a client may send ahead (its next requests) while an answer is on its
// way to it, kept for the connection's next read.
constexpr std::size_t pipelined_limit = 64u << 10;
// How often the proxy looks whether records of many bytes were made (at
// least trim_after since it last looked), to give their memory back.
constexpr auto trim_spell = std::chrono::seconds(5);
constexpr std::uint64_t trim_after = 16u << 20;

void log(std::string_view m) { common::log_line(m); }

// Feeds `parser` what `buffer` holds already, without reading: a body piece
// goes into the parser's body buffer (need_buffer when it is full). No error
// when it needs more input than there is.
template <bool isRequest>
beast::error_code parse_held(http::basic_parser<isRequest>& parser, beast::flat_buffer& buffer) {
    beast::error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
        auto n = parser.put(buffer.data(), ec);
        buffer.consume(n);
        if (ec == http::error::need_more) return {};
        if (ec) return ec;
        if (n == 0) break;
    }
    return ec;
}

// Writes `data` at once when the socket takes it all, as it nearly always
// does, and waits only for what it does not take.
awaitable<beast::error_code> write_all(beast::tcp_stream& stream, asio::const_buffer data) {
    beast::error_code ec;
    auto& socket = stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    while (!ec && data.size() > 0) data += socket.write_some(data, ec);
    if (ec != asio::error::would_block) co_return ec;
    auto [wec, wn] = co_await asio::async_write(stream, data, use_tuple);
    co_return wec;
}

// A response's head as it goes on the wire.
void append_head(std::string& out, http::response<http::empty_body>& res) {
    http::response_serializer<http::empty_body> sr{res};
    sr.split(true);
    beast::error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    }
}

std::string header_or(const http::fields& f, std::string_view name) {
    auto it = f.find(name);
    return it == f.end() ? std::string() : std::string(it->value());
}

// The names listed in a Connection header are hop-by-hop too.
bool listed_in_connection(const http::fields& f, std::string_view name) {
    for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
        for (auto token : http::token_list(it->value())) {
            if (beast::iequals(token, name)) return true;
        }
    }
    return false;
}

template <class From, class To>
void copy_end_to_end(const From& from, To& to) {
    for (const auto& h : from) {
        auto name = h.name_string();
        if (is_hop_by_hop(name) || listed_in_connection(from, name)) continue;
        if (beast::iequals(name, "host") || beast::iequals(name, "content-length")) continue;
        to.insert(name, h.value());
    }
}

// A forwarded request of our own user's AI client, without an
// Authorization header, gets the active OAuth token's (proxy mode; an
// intercept has no token to give).
void add_oauth_authorization(const HttpProxyOptions& options, const http::request_header<>& in,
                             std::optional<net::Uid> peer_uid, http::request_header<>& out) {
    if (!options.bearer_token) return;
    TokenAsk ask{in.find(http::field::authorization) != in.end(), in.find(http::field::origin) != in.end(), peer_uid};
    if (!lends_token(ask, net::own_uid())) return;
    if (auto token = options.bearer_token()) out.set(http::field::authorization, "Bearer " + *token);
}

// The OS user at the other end of an accepted connection, found without
// holding up the I/O thread.
awaitable<std::optional<net::Uid>> peer_user(const tcp::socket& socket) {
    beast::error_code lec, rec;
    auto ours = socket.local_endpoint(lec);
    auto peer = socket.remote_endpoint(rec);
    if (lec || rec) co_return std::nullopt;
    co_return co_await net::async_peer_uid(ours, peer);
}

// A request as it was read (shared with the job that records it), and as it
// goes upstream: the same body, not copied.
using ClientRequest = http::request<http::string_body>;
using SharedRequest = std::shared_ptr<const ClientRequest>;
using UpstreamRequest = http::request<http::span_body<const char>>;

// A client's request as it is read, and the upstream's answer, its body read
// into a buffer of ours piece by piece.
using RequestParser = http::request_parser<http::string_body>;
using AnswerParser = http::response_parser<http::buffer_body>;

// One answer on its way to the client, and what is to be recorded of it
// once the bytes it comes from have gone.
struct Answer {
    const SharedRequest& request;
    double ts;
    std::string session;
    const std::string& target;
    bool chunked = false;  // the client gets the body in chunks
    bool is_sse = false;
    std::uint64_t body_bytes = 0;  // of the body, so far
    // What goes to the client next: the head, then every piece of the body
    // that is in hand, in one write; nothing waits for more.
    std::string pending{};
    bool request_reported = false;
    // A JSON answer's body, kept for its records: whole within
    // recorded_body_limit, past it what they need of it.
    bool record_json = false;
    RecordedText recorded{recorded_body_limit, record_raw_limit};
    // An event stream's events' data (what their records need of it), each
    // with when it came.
    std::vector<std::pair<SseData, double>> events{};
    // What the answer keeps for records, in the proxy's record budget; and
    // whether it waited its time for room in vain (and gives up what it
    // keeps while the budget stays spent). `waited`: how long it has waited
    // for room since the records last moved on (`moved_seen`).
    BudgetShare held{};
    bool shedding = false;
    std::chrono::steady_clock::duration waited{};
    std::uint64_t moved_seen = 0;
    // The ids its records answered, filled on the maker's thread: an answer
    // that breaks off is answered by the proxy for the others.
    std::shared_ptr<std::set<std::string>> answered = std::make_shared<std::set<std::string>>();

    // A piece of the body, framed as the client's answer is.
    void add(std::string_view piece) {
        if (piece.empty()) return;
        if (chunked) fmt::format_to(std::back_inserter(pending), "{:x}\r\n", piece.size());
        pending.append(piece);
        if (chunked) pending.append("\r\n");
    }
};

// How the relay of an answer's body ended.
enum class Relayed { whole, broken, client_gone };

// A piece of the answer's body as it came: passed on (an event stream's
// lines through its relay), and a JSON body kept for its record.
void take(Answer& answer, SseRelay& sse, std::string_view got) {
    answer.body_bytes += got.size();
    if (answer.is_sse) {
        answer.add(sse.feed(got));
        return;
    }
    if (answer.record_json) answer.recorded.add(got);
    answer.add(got);
}

// Sends what the answer has pending; false when the client has gone.
awaitable<bool> send_pending(beast::tcp_stream& downstream, Answer& answer) {
    auto dwe = co_await write_all(downstream, asio::buffer(answer.pending));
    answer.pending.clear();
    co_return !dwe;
}

// Sends the request upstream.
template <class Stream>
awaitable<beast::error_code> send_request(Stream& up, UpstreamRequest& out) {
    beast::get_lowest_layer(up).expires_after(60s);
    http::request_serializer<http::span_body<const char>> request_sr{out};
    beast::error_code wec;
    if constexpr (std::is_same_v<Stream, net::PlainStream>) {
        // At once when the socket takes it all, as it nearly always does.
        auto& socket = up.socket();
        if (!socket.non_blocking()) socket.non_blocking(true, wec);
        if (!wec) http::write(socket, request_sr, wec);
    } else {
        wec = asio::error::would_block;
    }
    if (wec == asio::error::would_block) {
        auto [e, n] = co_await http::async_write(up, request_sr, use_tuple);
        wec = e;
    }
    co_return wec;
}

// The head of the upstream's answer (the answer to HEAD has no body).
template <class Stream>
awaitable<beast::error_code> read_answer_head(Stream& up, beast::flat_buffer& buffer, AnswerParser& parser,
                                              http::verb method, std::chrono::milliseconds limit) {
    parser.body_limit(boost::none);
    if (method == http::verb::head) parser.skip(true);
    beast::get_lowest_layer(up).expires_after(limit);
    auto [hec, hn] = co_await http::async_read_header(up, buffer, parser, use_tuple);
    if (!hec) beast::get_lowest_layer(up).expires_never();
    co_return hec;
}

// The answer's head as the client gets it: the upstream's status and
// end-to-end headers, framed for the body that follows (an event stream and
// a body of unknown length in chunks).
http::response<http::empty_body> client_head(const AnswerParser& parser, const ClientRequest& req, bool has_body,
                                             bool is_sse) {
    const auto& head = parser.get();
    http::response<http::empty_body> res{head.result(), req.version()};
    res.reason(head.reason());
    copy_end_to_end(head, res);
    res.keep_alive(req.keep_alive());
    if (has_body && !is_sse && head.has_content_length()) {
        res.content_length(parser.content_length());
    } else if (has_body) {
        res.chunked(true);
    } else if (head.has_content_length()) {
        res.set(http::field::content_length, head[http::field::content_length]);
    }
    return res;
}

class Proxy : public std::enable_shared_from_this<Proxy> {
public:
    Proxy(asio::io_context& ioc, const HttpProxyOptions& options, Upstream up, RecordFanout& reporter)
        : ioc_(ioc), options_(options), up_(std::move(up)), reporter_(reporter), client_(ioc.get_executor(), up_),
          connections_(std::make_shared<net::Connections>(proxy_limits())), budget_(ioc, options.record_budget),
          maker_(reporter, options.sink_wait) {
        proxy_origin_ = fmt::format("http://127.0.0.1:{}", options_.port);
    }

    awaitable<void> listen(std::shared_ptr<tcp::acceptor> acceptor) {
        auto self = shared_from_this();
        asio::co_spawn(ioc_, give_back_memory(), asio::detached);
        co_await net::accept_connections(
            *acceptor, connections_,
            [this, self](tcp::socket socket, std::unique_ptr<net::ConnectionSlot> slot) {
                asio::co_spawn(ioc_, client(std::move(socket), std::move(slot)), asio::detached);
            },
            "http: ");
    }

    // A successor of ours takes the port over: connections waiting for
    // their next request end now, the others once the exchange under way
    // is over, so that the client's next request goes to the successor.
    void hand_over() {
        handing_over_ = true;
        for (auto& [stream, buffer] : idle_)
            if (buffer->size() == 0) stream->cancel();
    }
    // Client connections still open.
    std::size_t connections_open() const { return open_; }
    // Makes the records of everything forwarded so far and hands them on.
    void finish_records() { maker_.finish(); }

private:
    // glibc's malloc keeps what records freed for itself (their large texts
    // come and go in its arenas): while records of many bytes are made, and
    // once more after, what it holds free goes back to the system, so that a
    // burst does not leave the proxy at its peak size.
    awaitable<void> give_back_memory() {
        auto self = shared_from_this();
        asio::steady_timer timer(ioc_);
        std::uint64_t seen = budget_.taken();
        bool busy = false;
        for (;;) {
            timer.expires_after(trim_spell);
            co_await timer.async_wait(use_tuple);
            const std::uint64_t taken = budget_.taken();
            const bool now_busy = taken - seen >= trim_after;
            if (now_busy || busy) ::malloc_trim(0);
            if (now_busy) seen = taken;
            busy = now_busy;
        }
    }

    // One client connection: its requests, one after the other, each read,
    // let in or refused, then forwarded.
    awaitable<void> client(tcp::socket socket, std::unique_ptr<net::ConnectionSlot> slot) {
        auto self = shared_from_this();
        ++open_;
        // Whose requests come over the connection: looked up once, when its
        // first head has come, so connections that never send one cost no
        // lookup.
        std::optional<net::Uid> peer_uid;
        bool peer_known = false;
        beast::tcp_stream stream(std::move(socket));
        // It also keeps what the client sends ahead.
        beast::flat_buffer buffer = common::bounded_buffer(common::default_head_limit, pipelined_limit);
        buffer.reserve(client_read_size);
        for (;;) {
            RequestParser parser;
            parser.body_limit(request_body_limit);
            if (!co_await read_head(stream, buffer, parser, *slot)) break;
            if (!peer_known) {
                // The listener looked it up as it let the connection in.
                peer_uid = slot->peer_user() ? slot->peer_user() : co_await peer_user(stream.socket());
                peer_known = true;
            }
            if (!co_await let_in(stream, parser.get(), peer_uid)) break;
            auto held = co_await hold_body(stream, parser);
            if (!held) break;
            if (!co_await read_body(stream, buffer, parser)) break;
            auto req = std::make_shared<const ClientRequest>(parser.release());
            bool keep = req->keep_alive();
            bool ok = co_await forward(stream, buffer, std::move(req), peer_uid);
            if (!ok || !keep) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        slot.reset();
        --open_;
    }

    // The next request's head, waited for as long as an idle connection
    // may wait; false when none came.
    awaitable<bool> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                              net::ConnectionSlot& slot) {
        // Once the port is handed over, only requests already sent ahead are served.
        if (handing_over_ && buffer.size() == 0) co_return false;
        slot.set_waiting(true);
        stream.expires_after(connections_->limits().header_time);
        idle_.emplace(&stream, &buffer);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        idle_.erase(&stream);
        if (ec == http::error::body_limit) co_await refuse_too_large(stream, parser.get().version());
        if (common::overlong_line(ec)) co_await refuse_overlong(stream, buffer, parser.get().version());
        if (ec) co_return false;
        slot.set_waiting(false);
        co_return true;
    }

    // Sends `res` as the connection's last answer, before the request was
    // read whole: what the client still sends is thrown away for a short
    // while as the connection closes (lingering_close), so that the client
    // gets the answer.
    static awaitable<void> refuse_and_close(beast::tcp_stream& stream, http::response<http::string_body>& res) {
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(10s);
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        if (!ec) co_await net::lingering_close(stream);
    }

    // A request whose body is over request_body_limit (its Content-Length,
    // or its chunks so far) is answered 413, and its connection ends:
    // nothing of it reaches the upstream or the records.
    static awaitable<void> refuse_too_large(beast::tcp_stream& stream, unsigned version) {
        log(fmt::format("http: a request with a body over {} MiB was refused (413)", request_body_limit >> 20));
        auto res = refuse(http::status::payload_too_large,
                          fmt::format("the request's body is over {} MiB", request_body_limit >> 20), version);
        co_await refuse_and_close(stream, res);
    }

    // A request whose head or chunk line does not end within the client's
    // buffer is answered 400, and its connection ends.
    static awaitable<void> refuse_overlong(beast::tcp_stream& stream, const beast::flat_buffer& buffer,
                                           unsigned version) {
        const auto why = common::read_failure(http::error::buffer_overflow, buffer);
        log(fmt::format("http: a request was refused (400): {}", why));
        auto res = refuse(http::status::bad_request, why, version);
        co_await refuse_and_close(stream, res);
    }

    // Whether the request may go on; if not, it has been answered with its
    // refusal. A refused request's body is left unread: the connection ends.
    awaitable<bool> let_in(beast::tcp_stream& stream, const http::request<http::string_body>& head,
                           std::optional<net::Uid> peer_uid) {
        auto refused = refusal(head, peer_uid);
        if (!refused) co_return true;
        co_await refuse_and_close(stream, *refused);
        co_return false;
    }

    // The request's share of the budget for bodies (what its body can be),
    // held while it is read and forwarded; none when the budget is spent
    // (the client is then told to try again and the connection ends).
    awaitable<std::optional<net::BodyReservation>> hold_body(beast::tcp_stream& stream, const RequestParser& parser) {
        const auto len = parser.content_length();
        auto held = connections_->reserve_body(net::body_bound(len ? std::optional<std::uint64_t>(*len) : std::nullopt,
                                                               parser.chunked(), request_body_limit));
        if (!held) {
            auto busy = refuse(http::status::service_unavailable, "too many requests at once; try again",
                               parser.get().version());
            co_await refuse_and_close(stream, busy);
        }
        co_return held;
    }

    // The request's whole body, read here so that a client waiting to be
    // asked for it is asked at once (and the upstream is never asked).
    // False when it did not come whole.
    static awaitable<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
        auto expect = parser.get().find(http::field::expect);
        if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
            auto [cec, cn] = co_await http::async_write(stream, cont, use_tuple);
            if (cec) co_return false;
        }
        // A body that came with its head is taken as it is; the rest is
        // waited for.
        parser.eager(true);
        beast::error_code bec = parse_held(parser, buffer);
        if (!bec && !parser.is_done()) {
            stream.expires_after(120s);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            bec = ec;
        }
        if (bec == http::error::body_limit) co_await refuse_too_large(stream, parser.get().version());
        if (common::overlong_line(bec)) co_await refuse_overlong(stream, buffer, parser.get().version());
        if (bec) co_return false;
        stream.expires_never();
        co_return true;
    }

    static http::response<http::string_body> refuse(http::status status, std::string_view why, unsigned version) {
        http::response<http::string_body> res{status, version};
        res.set(http::field::content_type, "application/json");
        res.body() = json{{"error", fmt::format("corvid-sidecar: {}", why)}}.dump();
        return res;
    }

    // The answer to a request refused on its head: another OS user's
    // connection, a foreign Host or Origin (403), or a target that does not
    // name a path here (400). Nothing of it reaches the upstream or the
    // records.
    std::optional<http::response<http::string_body>> refusal(const http::request<http::string_body>& head,
                                                             std::optional<net::Uid> peer_uid) const {
        auto field = [&](http::field f) -> std::optional<std::string> {
            auto it = head.find(f);
            if (it == head.end()) return std::nullopt;
            return std::string(it->value());
        };
        if (auto why = check_peer_user(peer_uid, net::own_uid()))
            return refuse(http::status::forbidden, *why, head.version());
        if (auto why = check_proxy_client(field(http::field::origin), field(http::field::host), options_.port,
                                          options_.own_origins)) {
            return refuse(http::status::forbidden, *why, head.version());
        }
        if (auto target = upstream_target(up_, head.target(), options_.port); !target) {
            return refuse(http::status::bad_request, target.error(), head.version());
        }
        return std::nullopt;
    }

    // The records of the request, once the session it belongs to is known,
    // made off the forwarding path.
    void report_request(const SharedRequest& req, double ts, const std::string& session, const std::string& target) {
        if (req->body().empty()) return;
        maker_.post([this, req, ts, session, target](std::vector<json>& out) {
            make_request_records(*req, ts, session, target, out);
        });
    }

    // The ids of the responses among `records`, into `answered`.
    static void note_answered(const std::vector<json>& records, std::set<std::string>& answered) {
        for (const auto& rec : records) {
            if (rec["direction"] == server_to_client && rec["msg_id"].is_string())
                answered.insert(rec["msg_id"].get<std::string>());
        }
    }

    void report_answer(std::string body, const char* transport, const std::string& session, double ts,
                       std::shared_ptr<std::set<std::string>> answered) {
        const std::size_t bytes = body.capacity();
        maker_.post(
            [this, body = std::move(body), transport, session, ts, answered](std::vector<json>& out) {
                CaptureTags tags = options_.tags;
                tags.session_id = session;
                auto records = records_from_message(body, server_to_client, transport, tags, ts);
                note_answered(records, *answered);
                for (auto& rec : records) out.push_back(std::move(rec));
            },
            BudgetShare(budget_, bytes));
    }

    // The proxy answered the request itself (`answer`, as the client got
    // it): its records pair the request with that answer, for each of its
    // ids the upstream did not answer.
    void report_proxy_answer(const SharedRequest& req, const std::string& session, ProxyAnswer answer,
                             std::shared_ptr<std::set<std::string>> answered = nullptr) {
        if (req->body().empty()) return;
        maker_.post(
            [this, req, session, answer = std::move(answer), answered, ts = unix_now()](std::vector<json>& out) {
                CaptureTags tags = options_.tags;
                tags.session_id = session;
                const std::set<std::string> none;
                for (auto& rec : proxy_answer_records(req->body(), answer, tags, ts, answered ? *answered : none))
                    out.push_back(std::move(rec));
            });
    }

    // Records given up for want of room in the record budget: each told as
    // it happens, at most once in told_spell with the count since, and
    // counted with what the sinks give up (serve hears of it with the next
    // records it gets).
    void tell_given_up(std::string_view what, std::size_t bytes) {
        ++given_up_;
        reporter_.count_given_up(1);
        const auto now = std::chrono::steady_clock::now();
        if (given_up_told_ != std::chrono::steady_clock::time_point{} && now - given_up_told_ < told_spell) return;
        given_up_told_ = now;
        log(
            fmt::format("http: the records fell {} MiB behind the traffic for {} s: {} ({} bytes so far) passed on "
                        "unrecorded ({} given up so far)",
                        options_.record_budget >> 20, options_.record_wait.count() / 1000.0, what, bytes, given_up_));
    }

    // An event's data that is not JSON: recorded as its text, and told as
    // it happens, at most once in told_spell with the count since.
    void tell_not_json(std::size_t bytes) {
        ++not_json_events_;
        const auto now = std::chrono::steady_clock::now();
        if (not_json_told_ != std::chrono::steady_clock::time_point{} && now - not_json_told_ < told_spell) return;
        not_json_told_ = now;
        log(fmt::format("http: an event's data of {} bytes is not JSON: passed on, recorded as text ({} so far)", bytes,
                        not_json_events_));
    }

    // A JSON answer over recorded_body_limit: recorded cut, or, when even
    // that cannot be read from what was kept, told; the first of each kind
    // at once (on the maker's thread, which alone counts them).
    void report_long_answer(std::shared_ptr<LongLine> line, const std::string& session, double ts,
                            std::shared_ptr<std::set<std::string>> answered, std::size_t bytes) {
        maker_.post(
            [this, line = std::move(line), session, ts, answered](std::vector<json>& out) {
                CaptureTags tags = options_.tags;
                tags.session_id = session;
                auto records = records_from_long_line(*line, server_to_client, "http", tags, ts);
                note_answered(records, *answered);
                if (!records.empty()) {
                    if (cut_answers_++ == 0)
                        log(fmt::format(
                            "http: an answer of {} bytes is over the {} MiB bound: passed on whole, recorded "
                            "cut at {} MiB with its whole size",
                            line->size(), recorded_body_limit >> 20, record_payload_limit >> 20));
                } else if (line->too_intricate() && unread_answers_++ == 0) {
                    log(fmt::format(
                        "http: an answer of {} bytes is over the {} MiB bound with more than {} MiB outside "
                        "its large values: passed on whole, unrecorded",
                        line->size(), recorded_body_limit >> 20, LongLine::outline_limit >> 20));
                }
                for (auto& rec : records) out.push_back(std::move(rec));
            },
            BudgetShare(budget_, bytes));
    }

    void report_event(SseData data, const std::string& session, double ts,
                      const std::shared_ptr<std::set<std::string>>& answered) {
        const std::size_t bytes = data.text.capacity();
        maker_.post(
            [this, data = std::move(data), session, ts, answered](std::vector<json>& out) {
                // Told when it was given up.
                if (data.given_up) return;
                CaptureTags tags = options_.tags;
                tags.session_id = session;
                auto records = data.cut() ? records_from_cut({data.text, data.size, data.members}, server_to_client,
                                                             "sse", tags, ts)
                                          : records_from_message(data.text, server_to_client, "sse", tags, ts);
                if (data.cut() && !records.empty() && cut_events_++ == 0)
                    log(fmt::format(
                        "http: an event of {} bytes is over a record's {} MiB: passed on whole, recorded cut "
                        "with its whole size",
                        data.size, record_payload_limit >> 20));
                if (records.empty() && data.size > 0 && !data.endpoint && (data.cut() || !json::accept(data.text))) {
                    tell_not_json(data.size);
                    records.push_back(text_record(data.text, data.size, "sse", tags, ts));
                }
                note_answered(records, *answered);
                for (auto& rec : records) out.push_back(std::move(rec));
            },
            BudgetShare(budget_, bytes));
    }

    void make_request_records(const ClientRequest& req, double ts, const std::string& session,
                              const std::string& target, std::vector<json>& out) {
        CaptureTags tags = options_.tags;
        tags.session_id = session;
        auto records = records_from_message(req.body(), client_to_server, "http", tags, ts);
        json headers = json::object();
        for (const auto& h : req) {
            auto name = h.name_string();
            if (is_hop_by_hop(name) || beast::iequals(name, "host") || beast::iequals(name, "content-length")) continue;
            headers[std::string(name)] = std::string(h.value());
        }
        // The records carry the message's own text and are made without
        // walking it; the replay data is a document of it, so a body nested
        // too deep to be walked gives none.
        const bool too_deep = corvid::json::nested_too_deep(req.body());
        json parsed = too_deep ? json(json::value_t::discarded) : json::parse(req.body(), nullptr, false);
        size_t index = 0;
        for (auto& rec : records) {
            // What a replay of this request needs; serve alone sees it.
            // A request whose record is cut cannot be sent again from it.
            if (!too_deep && !rec["method"].is_null() && !rec["msg_id"].is_null() && !rec.contains(truncated_key)) {
                json message = parsed.is_array() ? json(nullptr) : parsed;
                if (parsed.is_array()) {
                    // The batch member this record came from.
                    size_t seen = 0;
                    for (const auto& m : parsed) {
                        if (m.is_object() && (m.contains("method") || m.contains("result") || m.contains("error"))) {
                            if (seen++ == index) {
                                message = m;
                                break;
                            }
                        }
                    }
                }
                rec[replay_key] = {{"url", upstream_url(up_, target)},
                                   {"method", std::string(req.method_string())},
                                   {"headers", headers},
                                   {"body", message.dump()}};
            }
            ++index;
            out.push_back(std::move(rec));
        }
    }

    // Forwards one request and passes its answer back; false when the
    // client's connection cannot go on.
    // `client_buffer` takes what the client sends ahead meanwhile.
    awaitable<bool> forward(beast::tcp_stream& downstream, beast::flat_buffer& client_buffer, SharedRequest shared,
                            std::optional<net::Uid> peer_uid) {
        const double ts = unix_now();
        const ClientRequest& req = *shared;
        // Checked on the head already.
        auto checked = upstream_target(up_, req.target(), options_.port);
        const std::string target = checked ? *checked : "/";
        UpstreamRequest out = upstream_request(req, target, peer_uid);
        std::string session = header_or(req, "Mcp-Session-Id");
        bool downstream_ok = false;
        auto error = co_await client_.with_connection([&](auto& up, bool reused) {
            return exchange(up, downstream, client_buffer, shared, out, ts, session, target, reused, downstream_ok);
        });
        if (error) co_return co_await fail(downstream, shared, ts, session, target, unreachable(error->message));
        co_return downstream_ok;
    }

    // The request as it goes upstream: its end-to-end headers and its body
    // (not copied), for `target`.
    UpstreamRequest upstream_request(const ClientRequest& req, const std::string& target,
                                     std::optional<net::Uid> peer_uid) const {
        UpstreamRequest out{req.method(), target, 11};
        copy_end_to_end(req, out);
        add_oauth_authorization(options_, req, peer_uid, out);
        out.erase(http::field::expect);
        out.set(http::field::host, up_.host_header());
        // The answer must be readable to be recorded.
        out.erase(http::field::accept_encoding);
        out.body() = {req.body().data(), req.body().size()};
        if (!req.body().empty() || req.has_content_length()) out.prepare_payload();
        // Upstream connections are kept for the requests that follow.
        out.keep_alive(true);
        return out;
    }

    // What the client gets when the upstream cannot be reached or sent to.
    ProxyAnswer unreachable(const std::string& error) const {
        return {502, fmt::format("corvid-sidecar cannot reach the upstream {}: {}", up_.origin(), error)};
    }
    // ... when the upstream's answer did not come: a time-out is 504.
    ProxyAnswer no_answer(const beast::error_code& ec) const {
        if (ec == beast::error::timeout) {
            return {504, fmt::format("corvid-sidecar: the upstream {} did not answer within {} s", up_.origin(),
                                     options_.answer_limit.count() / 1000.0)};
        }
        return unreachable(ec.message());
    }

    // The upstream gave no answer: the client gets `answer` (502 or 504 and
    // its text as a JSON error), and the request is recorded with it.
    awaitable<bool> fail(beast::tcp_stream& downstream, const SharedRequest& shared, double ts,
                         const std::string& session, const std::string& target, ProxyAnswer answer) {
        const ClientRequest& req = *shared;
        const std::string& in = session.empty() ? options_.tags.session_id : session;
        report_request(shared, ts, in, target);
        log(answer.message.substr(answer.message.find(' ') + 1));
        http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = json{{"error", answer.message}}.dump();
        report_proxy_answer(shared, in, std::move(answer));
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(downstream, res, use_tuple);
        co_return !wec;
    }

    // One request and its answer over `up`. What is recorded is recorded
    // after the bytes it comes from have been passed on.
    // `downstream_ok`: whether the client's connection can go on.
    template <class Stream>
    awaitable<net::Exchanged> exchange(Stream& up, beast::tcp_stream& downstream, beast::flat_buffer& client_buffer,
                                       const SharedRequest& shared, UpstreamRequest& out, double ts,
                                       std::string session, const std::string& target, bool reused,
                                       bool& downstream_ok) {
        using net::closed_while_idle;
        using net::Exchanged;
        beast::error_code wec = co_await send_request(up, out);
        if (wec && reused && closed_while_idle(wec)) co_return Exchanged{false, true};
        if (wec) {
            downstream_ok = co_await fail(downstream, shared, ts, session, target, no_answer(wec));
            co_return Exchanged{};
        }
        // Until the answer has gone, nothing reads the client's side: it is
        // watched, and a client that hangs up ends the exchange at once, with
        // the upstream connection (an event stream would never end by itself).
        net::HangupWatch watch(downstream.socket(), client_buffer, pipelined_limit, [&up] {
            beast::error_code ignored;
            beast::get_lowest_layer(up).socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
        Exchanged r =
            co_await pass_answer(up, downstream, shared, ts, std::move(session), target, reused, downstream_ok, watch);
        if (co_await watch.stop()) {
            downstream_ok = false;
            co_return Exchanged{};
        }
        co_return r;
    }

    // The upstream's answer to a request sent, passed on to the client.
    template <class Stream>
    awaitable<net::Exchanged> pass_answer(Stream& up, beast::tcp_stream& downstream, const SharedRequest& shared,
                                          double ts, std::string session, const std::string& target, bool reused,
                                          bool& downstream_ok, const net::HangupWatch& watch) {
        const ClientRequest& req = *shared;
        using net::closed_while_idle;
        using net::Exchanged;
        beast::flat_buffer up_buffer = common::bounded_buffer(common::default_head_limit, read_size);
        up_buffer.reserve(read_size);
        AnswerParser parser;
        beast::error_code hec = co_await read_answer_head(up, up_buffer, parser, req.method(), options_.answer_limit);
        if (watch.gone()) {
            // The request reached the upstream: it is recorded, no answer is.
            if (hec) report_request(shared, ts, session.empty() ? options_.tags.session_id : session, target);
            co_return Exchanged{};
        }
        if (hec && reused && up_buffer.size() == 0 && closed_while_idle(hec)) co_return Exchanged{false, true};
        if (hec) {
            downstream_ok = co_await fail(downstream, shared, ts, session, target, no_answer(hec));
            co_return Exchanged{};
        }

        const auto& head = parser.get();
        // A session's first exchange (initialize) belongs to the session
        // that its answer assigns.
        if (session.empty()) session = header_or(head, "Mcp-Session-Id");
        if (session.empty()) session = options_.tags.session_id;
        Answer answer{shared, ts, std::move(session), target};
        answer.held = BudgetShare(budget_, 0);
        std::string type = header_or(head, "Content-Type");
        answer.is_sse = common::ascii_istarts_with(type, "text/event-stream");
        answer.record_json = common::ascii_istarts_with(type, "application/json");
        if (answer.record_json && parser.content_length() && *parser.content_length() > recorded_body_limit)
            answer.recorded.past_bound();
        const bool has_body = !parser.is_done() && !parser.skip();
        auto res = client_head(parser, req, has_body, answer.is_sse);
        answer.chunked = res.chunked();
        append_head(answer.pending, res);
        if (!has_body) {
            if (!co_await send_pending(downstream, answer)) co_return Exchanged{};
            report_passed(answer);
            downstream_ok = true;
            co_return Exchanged{head.keep_alive() && !parser.need_eof(), false};
        }

        SseRelay sse(up_, proxy_origin_,
                     [&](SseData&& data) { answer.events.emplace_back(std::move(data), unix_now()); });
        const Relayed relayed = co_await relay_body(up, downstream, up_buffer, parser, answer, sse);
        if (relayed == Relayed::client_gone || watch.gone()) co_return Exchanged{};
        // An event stream's unfinished last line goes only with a whole end.
        const std::string rest = answer.is_sse ? sse.finish() : std::string();
        if (relayed == Relayed::broken) {
            // The upstream broke off: so does the answer, after what came.
            // Requests it had not answered are answered in the records.
            if (!answer.pending.empty()) co_await send_pending(downstream, answer);
            report_all(answer);
            report_proxy_answer(shared, answer.session,
                                {static_cast<int>(head.result_int()),
                                 fmt::format("corvid-sidecar: the upstream {} broke off its answer after {} bytes",
                                             up_.origin(), answer.body_bytes)},
                                answer.answered);
            co_return Exchanged{};
        }
        // The end of the answer, with what is left of it.
        answer.add(rest);
        if (answer.chunked) answer.pending.append("0\r\n\r\n");
        bool sent = co_await send_pending(downstream, answer);
        report_all(answer);
        if (!sent) co_return Exchanged{};
        downstream_ok = true;
        co_return Exchanged{head.keep_alive() && !parser.need_eof(), false};
    }

    // The answer's body, passed on as it comes: each time the upstream is
    // to be read again, what is in hand goes to the client first (and what
    // it held is recorded).
    template <class Stream>
    awaitable<Relayed> relay_body(Stream& up, beast::tcp_stream& downstream, beast::flat_buffer& up_buffer,
                                  AnswerParser& parser, Answer& answer, SseRelay& sse) {
        parser.eager(true);
        std::array<char, 16384> buf{};
        for (;;) {
            // The body that has come already, parsed without reading.
            beast::error_code pec;
            do {
                parser.get().body().data = buf.data();
                parser.get().body().size = buf.size();
                pec = parse_held(parser, up_buffer);
                take(answer, sse, std::string_view(buf.data(), buf.size() - parser.get().body().size));
            } while (pec == http::error::need_buffer);
            if (pec) co_return Relayed::broken;
            if (parser.is_done()) co_return Relayed::whole;
            if (!answer.pending.empty()) {
                if (!co_await send_pending(downstream, answer)) co_return Relayed::client_gone;
                report_passed(answer);
            }
            // What is held is an unfinished chunk line (the body itself
            // has gone to the parser): one that does not end within the
            // buffer cuts the answer off.
            const std::size_t room = up_buffer.max_size() - up_buffer.size();
            if (room == 0) {
                log(fmt::format("http: the upstream's answer was cut off: {}",
                                common::read_failure(http::error::buffer_overflow, up_buffer)));
                co_return Relayed::broken;
            }
            co_await hold_within_budget(answer, sse);
            auto [rec, rn] = co_await up.async_read_some(up_buffer.prepare(std::min(room, read_size)), use_tuple);
            up_buffer.commit(rn);
            if (rec) {
                // An answer may end with its connection; else it is cut.
                if (rec == asio::error::eof) parser.put_eof(pec);
                co_return rec == asio::error::eof && !pec ? Relayed::whole : Relayed::broken;
            }
        }
    }

    // Before the upstream is read again: what the answer keeps for records
    // counts in the record budget, and while others have spent it the read
    // waits for room as long as records go on meanwhile. Once it has
    // waited record_wait in all without any record going on (the budget
    // is spent by records that cannot go, or room is made only by others
    // giving theirs up), it gives up what it keeps for its record under
    // way, and goes on giving up what it keeps, unread no longer, while the
    // budget stays spent. An answer that keeps nothing (its event given up
    // already) never waits: its reads add nothing to what is held, and
    // waiting would only hold up its bytes.
    awaitable<void> hold_within_budget(Answer& answer, SseRelay& sse) {
        // A body kept for no record costs the budget nothing.
        if (!answer.is_sse && !answer.record_json) co_return;
        const auto mine = [&] { return sse.kept() + (answer.record_json ? answer.recorded.kept() : 0); };
        answer.held.resize(mine());
        if (!budget_.crowded(answer.held.size())) {
            answer.shedding = false;
            co_return;
        }
        if (answer.held.size() == 0) co_return;
        while (!answer.shedding) {
            if (budget_.moved() != answer.moved_seen) {
                answer.moved_seen = budget_.moved();
                answer.waited = {};
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(options_.record_wait - answer.waited);
            if (left <= std::chrono::milliseconds::zero()) {
                answer.shedding = true;
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            const bool room = co_await budget_.room_within(answer.held.size(), left);
            answer.waited += std::chrono::steady_clock::now() - start;
            if (room) co_return;
        }
        if (sse.kept() > 0) {
            tell_given_up_later("an event", sse.kept());
            sse.forget();
        }
        if (answer.record_json) {
            // Its record could not be made of what is left.
            answer.record_json = false;
            tell_given_up_later("an answer", answer.recorded.size());
            answer.recorded = RecordedText{recorded_body_limit, record_raw_limit};
        }
        answer.held.resize(mine());
    }

    // Told on the maker's thread, which counts what was given up.
    void tell_given_up_later(const char* what, std::size_t bytes) {
        maker_.post([this, what, bytes](std::vector<json>&) { tell_given_up(what, bytes); });
    }

    // What has been passed on is recorded: the request (once) and the
    // events that came so far.
    void report_passed(Answer& answer) {
        if (!answer.request_reported) {
            answer.request_reported = true;
            report_request(answer.request, answer.ts, answer.session, answer.target);
        }
        for (auto& [data, at] : answer.events) report_event(std::move(data), answer.session, at, answer.answered);
        answer.events.clear();
    }

    // The answer has ended (whole or not): the rest of what it holds is
    // recorded, a JSON body last.
    void report_all(Answer& answer) {
        report_passed(answer);
        if (!answer.record_json || answer.recorded.size() == 0) return;
        if (answer.recorded.is_long()) {
            const std::size_t kept = answer.recorded.kept();
            report_long_answer(answer.recorded.take_long(), answer.session, unix_now(), answer.answered, kept);
        } else {
            report_answer(std::move(answer.recorded.whole()), "http", answer.session, unix_now(), answer.answered);
        }
    }

    asio::io_context& ioc_;
    HttpProxyOptions options_;
    Upstream up_;
    RecordFanout& reporter_;
    net::UpstreamClient client_;
    std::shared_ptr<net::Connections> connections_;
    std::string proxy_origin_;
    // What was too large to be recorded whole: counted on the maker's thread.
    std::uint64_t cut_answers_ = 0;
    std::uint64_t unread_answers_ = 0;
    std::uint64_t cut_events_ = 0;
    std::uint64_t given_up_ = 0;
    std::chrono::steady_clock::time_point given_up_told_{};
    std::uint64_t not_json_events_ = 0;
    std::chrono::steady_clock::time_point not_json_told_{};
    static constexpr auto told_spell = 10s;
    RecordBudget budget_;
    // The connections waiting for a request's head, with what they hold of it.
    std::map<beast::tcp_stream*, beast::flat_buffer*> idle_;
    std::size_t open_ = 0;
    bool handing_over_ = false;
    // Last, so that it is stopped (its queue done) before anything its jobs use goes.
    RecordMaker maker_;
};

}  // namespace

int run_http_proxy(const HttpProxyOptions& options, RecordFanout& reporter) {
    ::signal(SIGPIPE, SIG_IGN);
    // Large texts (an event of megabytes and its record) each in pages of
    // their own, given back to the system when freed: glibc would otherwise
    // raise its threshold after the first and keep later ones in its arenas,
    // where they stay after a burst, in pieces that no trim can return.
    (void)::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    auto up = parse_upstream(options.upstream);
    if (!up) {
        log(fmt::format("http: --upstream '{}' is not an http or https URL", options.upstream));
        return 2;
    }
    asio::io_context ioc(1);
    auto bound = options.listen_fd >= 0 ? net::listener_on_descriptor(ioc, options.listen_fd, options.port, "http: ")
                                        : net::listen_with_retry(ioc, options.port, options.bind_retry_ms,
                                                                 "http: ", nullptr, options.hand_over);
    if (!bound) {
        log(bound.error());
        return 1;
    }
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
    auto proxy = std::make_shared<Proxy>(ioc, options, *up, reporter);
    asio::co_spawn(ioc, proxy->listen(acceptor), asio::detached);
    // SIGUSR1 hands the port over; SIGTERM, SIGINT and SIGHUP end the
    // session, with `before_end` first. Either ends the proxy once.
    std::optional<asio::signal_set> hand_over_signals;
    std::optional<asio::signal_set> end_signals;
    asio::steady_timer grace(ioc);
    bool ending = false;
    std::thread before_end;
    auto hand_over = [&] {
        log(fmt::format("http: handing 127.0.0.1:{} over; no longer accepting", options.port));
        boost::system::error_code ignored;
        acceptor->close(ignored);
        proxy->hand_over();
        // Until the exchanges under way are over, or their grace is: then
        // the records of every answer given are made before the end, so
        // that none of them is lost.
        asio::co_spawn(
            ioc,
            [&]() -> awaitable<void> {
                const auto until = std::chrono::steady_clock::now() + options.stop_grace;
                while (proxy->connections_open() > 0 && std::chrono::steady_clock::now() < until) {
                    grace.expires_after(10ms);
                    co_await grace.async_wait(use_tuple);
                }
                if (before_end.joinable()) before_end.join();
                proxy->finish_records();
                if (options.handed_over) options.handed_over();
                ioc.stop();
            },
            asio::detached);
    };
    if (options.hand_over) {
        hand_over_signals.emplace(ioc, sidecar_protocol::hand_over_signal);
        hand_over_signals->async_wait([&](const boost::system::error_code& ec, int) {
            if (ec || std::exchange(ending, true)) return;
            hand_over();
        });
        end_signals.emplace(ioc, SIGTERM, SIGINT, SIGHUP);
        end_signals->async_wait([&](const boost::system::error_code& ec, int) {
            if (ec || std::exchange(ending, true)) return;
            if (!options.before_end) return hand_over();
            // Off the proxy's thread (it reads and rewrites a file), while
            // the listener still takes the client's connections.
            before_end = std::thread([&] {
                options.before_end();
                asio::post(ioc, hand_over);
            });
        });
    }
    log(fmt::format("http: proxying 127.0.0.1:{} to {}", options.port, up->origin()));
    ioc.run();
    if (before_end.joinable()) before_end.join();
    return 0;
}

}  // namespace corvid::sidecar
