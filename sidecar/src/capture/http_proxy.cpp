// The HTTP reverse proxy: every request goes to the upstream with its
// end-to-end headers, and the answer comes back as the upstream sends it,
// piece by piece, so event streams are not held up. JSON-RPC bodies are
// recorded on the way; recording never changes what passes, apart from the
// absolute `endpoint` URL of an SSE stream, which must name the proxy.
#include "capture/http_proxy.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "capture/proxy_rules.h"
#include "net/connections.h"
#include "net/listen.h"
#include "net/peer_user.h"
#include "net/upstream_client.h"
#include "common/diagnostics.h"
#include "common/json_limits.h"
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
// A JSON answer longer than this is passed on but not recorded; up to it, a
// record carries its payload whole or cut (record_payload_limit).
constexpr std::size_t recorded_body_limit = request_body_limit;

// Reads take up to this much at once, so that an answer that has come
// whole is read whole.
constexpr std::size_t read_size = 16384;
// A client's request (head and body) is read in reads of this size at least.
constexpr std::size_t client_read_size = 4096;

void log(std::string_view m) { platform::log_line(m); }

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

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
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

// The OS user at the other end of an accepted connection.
std::optional<net::Uid> peer_user(const tcp::socket& socket) {
    beast::error_code lec, rec;
    auto ours = socket.local_endpoint(lec);
    auto peer = socket.remote_endpoint(rec);
    if (lec || rec) return std::nullopt;
    return net::peer_uid(ours, peer);
}

// Splits an event stream into lines, passes them on (rewriting an absolute
// `endpoint` URL) and records each event's data.
class SseRelay {
public:
    SseRelay(const Upstream& up, std::string proxy_origin, std::function<void(std::string_view)> on_data)
        : up_(up), proxy_origin_(std::move(proxy_origin)), on_data_(std::move(on_data)) {}

    // The bytes to pass on for `in`: every complete line; a partial one waits
    // for its end.
    std::string feed(std::string_view in) {
        std::string out;
        while (!in.empty()) {
            auto nl = in.find('\n');
            if (nl == std::string_view::npos) {
                pending_.append(in);
                break;
            }
            pending_.append(in.substr(0, nl + 1));
            in.remove_prefix(nl + 1);
            out += line(pending_);
            pending_.clear();
        }
        return out;
    }

    std::string finish() {
        std::string rest = std::move(pending_);
        pending_.clear();
        if (!data_.empty()) on_data_(data_);
        return rest;
    }

private:
    std::string line(const std::string& raw) {
        std::string_view l = raw;
        std::string_view eol = "\n";
        l.remove_suffix(1);
        if (!l.empty() && l.back() == '\r') {
            l.remove_suffix(1);
            eol = "\r\n";
        }
        if (l.empty()) {
            if (has_data_) on_data_(data_);
            data_.clear();
            has_data_ = false;
            event_.clear();
            return raw;
        }
        auto colon = l.find(':');
        std::string_view field = l.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "event") event_ = value;
        if (field == "data") {
            if (has_data_) data_ += '\n';
            data_.append(value);
            has_data_ = true;
            if (event_ == "endpoint") {
                std::string rewritten = rewrite_endpoint(value, up_, proxy_origin_);
                if (rewritten != value) return "data: " + rewritten + std::string(eol);
            }
        }
        return raw;
    }

    const Upstream& up_;
    std::string proxy_origin_;
    std::function<void(std::string_view)> on_data_;
    std::string pending_;
    std::string event_;
    std::string data_;
    bool has_data_ = false;
};

// Makes the proxy's records on a thread of its own, from what the forwarding
// path hands over once it has passed the bytes on, so the forwarding
// coroutine never parses a message or builds a record. As the stdio relay's
// recorder does, the thread is woken by the first job after a quiet spell,
// lets the jobs of `gather` come, and hands the round's records to the
// reporter as one batch: jobs that come meanwhile wake nobody.
class RecordMaker {
public:
    using Job = std::function<void(std::vector<json>& records)>;
    static constexpr auto gather = std::chrono::milliseconds(5);

    explicit RecordMaker(RecordFanout& reporter) : reporter_(reporter), thread_([this] { loop(); }) {}
    ~RecordMaker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    RecordMaker(const RecordMaker&) = delete;
    RecordMaker& operator=(const RecordMaker&) = delete;

    void post(Job job) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            wake = idle_;
            idle_ = false;
        }
        if (wake) cv_.notify_one();
    }

private:
    void loop() {
        std::deque<Job> round;
        std::vector<json> records;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                while (jobs_.empty() && !stopping_) {
                    idle_ = true;
                    cv_.wait(lock);
                }
                idle_ = false;
                cv_.wait_for(lock, gather, [&] { return stopping_; });
                if (jobs_.empty()) return;  // stopping, with nothing left
                std::swap(round, jobs_);
            }
            for (auto& job : round) job(records);
            round.clear();
            reporter_.report_all(std::move(records));
            records.clear();
        }
    }

    RecordFanout& reporter_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool idle_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A request as it was read (shared with the job that records it), and as it
// goes upstream: the same body, not copied.
using ClientRequest = http::request<http::string_body>;
using SharedRequest = std::shared_ptr<const ClientRequest>;
using UpstreamRequest = http::request<http::span_body<const char>>;

class Proxy : public std::enable_shared_from_this<Proxy> {
public:
    Proxy(asio::io_context& ioc, const HttpProxyOptions& options, Upstream up, RecordFanout& reporter)
        : ioc_(ioc), options_(options), up_(std::move(up)), reporter_(reporter), client_(ioc.get_executor(), up_),
          connections_(std::make_shared<net::Connections>(proxy_limits())), maker_(reporter) {
        proxy_origin_ = fmt::format("http://127.0.0.1:{}", options_.port);
    }

    awaitable<void> listen(tcp::acceptor acceptor) {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                asio::steady_timer pause(ioc_, 100ms);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto peer = socket.remote_endpoint(ignored).address();
            auto slot = connections_->admit(peer, net::shutdown_both(socket.native_handle()));
            if (!slot) continue;  // no room: the socket closes here
            asio::co_spawn(ioc_, client(std::move(socket), std::move(slot)), asio::detached);
        }
    }

private:
    awaitable<void> client(tcp::socket socket, std::unique_ptr<net::ConnectionSlot> slot) {
        auto self = shared_from_this();
        // Whose requests come over the connection: looked up once, when its
        // first head has come, so connections that never send one cost no
        // read of the socket tables.
        std::optional<net::Uid> peer_uid;
        bool peer_known = false;
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        buffer.reserve(client_read_size);
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(request_body_limit);
            slot->set_waiting(true);
            stream.expires_after(connections_->limits().header_time);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
            if (ec) break;
            slot->set_waiting(false);
            if (!peer_known) {
                peer_uid = peer_user(stream.socket());
                peer_known = true;
            }
            // A refused request's body is left unread: the connection ends.
            if (auto refused = refusal(parser.get(), peer_uid)) {
                refused->keep_alive(false);
                refused->prepare_payload();
                co_await http::async_write(stream, *refused, use_tuple);
                break;
            }
            // The body is held within the budget for bodies.
            const auto len = parser.content_length();
            auto held = connections_->reserve_body(len ? static_cast<std::size_t>(*len) : request_body_limit);
            if (!held) {
                auto busy = refuse(http::status::service_unavailable, "too many requests at once; try again",
                                   parser.get().version());
                busy.keep_alive(false);
                busy.prepare_payload();
                co_await http::async_write(stream, busy, use_tuple);
                break;
            }
            // The whole body is read here, so a client waiting to be asked
            // for it is asked at once (and the upstream is never asked).
            auto expect = parser.get().find(http::field::expect);
            if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
                auto [cec, cn] = co_await http::async_write(stream, cont, use_tuple);
                if (cec) break;
            }
            // A body that came with its head is taken as it is; the rest is
            // waited for.
            parser.eager(true);
            if (parse_held(parser, buffer)) break;
            if (!parser.is_done()) {
                stream.expires_after(120s);
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
                if (bec) break;
            }
            stream.expires_never();
            auto req = std::make_shared<const ClientRequest>(parser.release());
            bool keep = req->keep_alive();
            bool ok = co_await forward(stream, std::move(req), peer_uid);
            if (!ok || !keep) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        slot.reset();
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
        if (auto why = check_peer_user(peer_uid, net::own_uid())) return refuse(http::status::forbidden, *why, head.version());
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

    void report_answer(std::string body, const char* transport, const std::string& session, double ts) {
        maker_.post([this, body = std::move(body), transport, session, ts](std::vector<json>& out) {
            CaptureTags tags = options_.tags;
            tags.session_id = session;
            for (auto& rec : records_from_message(body, server_to_client, transport, tags, ts)) out.push_back(std::move(rec));
        });
    }

    void make_request_records(const ClientRequest& req, double ts, const std::string& session, const std::string& target,
                              std::vector<json>& out) {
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
            if (!too_deep && !rec["method"].is_null() && !rec["msg_id"].is_null() &&
                !rec.contains(truncated_key)) {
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

    awaitable<bool> forward(beast::tcp_stream& downstream, SharedRequest shared, std::optional<net::Uid> peer_uid) {
        const double ts = unix_now();
        const ClientRequest& req = *shared;
        // Checked on the head already.
        auto checked = upstream_target(up_, req.target(), options_.port);
        const std::string target = checked ? *checked : "/";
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

        std::string session = header_or(req, "Mcp-Session-Id");
        bool downstream_ok = false;
        auto error = co_await client_.with_connection([&](auto& up, bool reused) {
            return exchange(up, downstream, shared, out, ts, session, target, reused, downstream_ok);
        });
        if (error) co_return co_await fail(downstream, shared, ts, session, target, error->message);
        co_return downstream_ok;
    }

    // The upstream could not be reached: the client gets 502, the request is
    // still recorded.
    awaitable<bool> fail(beast::tcp_stream& downstream, const SharedRequest& shared, double ts,
                         const std::string& session, const std::string& target, const std::string& error) {
        const ClientRequest& req = *shared;
        report_request(shared, ts, session.empty() ? options_.tags.session_id : session, target);
        log(fmt::format("cannot reach the upstream {}: {}", up_.origin(), error));
        http::response<http::string_body> res{http::status::bad_gateway, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = json{{"error", fmt::format("corvid-sidecar cannot reach the upstream {}: {}", up_.origin(), error)}}.dump();
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(downstream, res, use_tuple);
        co_return !wec;
    }

    // One request and its answer over `up`. What is recorded is recorded
    // after the bytes it comes from have been passed on.
    // `downstream_ok`: whether the client's connection can go on.
    template <class Stream>
    awaitable<net::Exchanged> exchange(Stream& up, beast::tcp_stream& downstream, const SharedRequest& shared,
                                       UpstreamRequest& out, double ts, std::string session,
                                       const std::string& target, bool reused, bool& downstream_ok) {
        const ClientRequest& req = *shared;
        using net::Exchanged;
        using net::closed_while_idle;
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
        if (wec && reused && closed_while_idle(wec)) co_return Exchanged{false, true};
        if (wec) {
            downstream_ok = co_await fail(downstream, shared, ts, session, target, wec.message());
            co_return Exchanged{};
        }

        beast::flat_buffer up_buffer;
        up_buffer.reserve(read_size);
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(boost::none);
        if (req.method() == http::verb::head) parser.skip(true);
        beast::get_lowest_layer(up).expires_after(300s);
        auto [hec, hn] = co_await http::async_read_header(up, up_buffer, parser, use_tuple);
        if (hec && reused && up_buffer.size() == 0 && closed_while_idle(hec)) co_return Exchanged{false, true};
        if (hec) {
            downstream_ok = co_await fail(downstream, shared, ts, session, target, hec.message());
            co_return Exchanged{};
        }
        beast::get_lowest_layer(up).expires_never();

        auto& head = parser.get();
        // A session's first exchange (initialize) belongs to the session
        // that its answer assigns.
        if (session.empty()) session = header_or(head, "Mcp-Session-Id");
        if (session.empty()) session = options_.tags.session_id;
        bool request_reported = false;
        auto report_request_once = [&] {
            if (request_reported) return;
            request_reported = true;
            report_request(shared, ts, session, target);
        };

        std::string type = header_or(head, "Content-Type");
        bool is_sse = starts_with_ci(type, "text/event-stream");
        bool is_json = starts_with_ci(type, "application/json");

        http::response<http::empty_body> res{head.result(), req.version()};
        res.reason(head.reason());
        copy_end_to_end(head, res);
        res.keep_alive(req.keep_alive());
        bool has_body = !parser.is_done() && !parser.skip();
        if (has_body && !is_sse && head.has_content_length()) {
            res.content_length(parser.content_length());
        } else if (has_body) {
            res.chunked(true);
        } else if (head.has_content_length()) {
            res.set(http::field::content_length, head[http::field::content_length]);
        }
        const bool chunked = res.chunked();

        // What goes to the client next: the head, then every piece of the
        // body that is in hand, in one write; nothing waits for more.
        std::string pending;
        append_head(pending, res);
        auto add = [&](std::string_view piece) {
            if (piece.empty()) return;
            if (chunked) fmt::format_to(std::back_inserter(pending), "{:x}\r\n", piece.size());
            pending.append(piece);
            if (chunked) pending.append("\r\n");
        };
        auto send = [&]() -> awaitable<bool> {
            auto dwe = co_await write_all(downstream, asio::buffer(pending));
            pending.clear();
            co_return !dwe;
        };
        if (!has_body) {
            if (!co_await send()) co_return Exchanged{};
            report_request_once();
            downstream_ok = true;
            co_return Exchanged{head.keep_alive() && !parser.need_eof(), false};
        }

        std::string recorded;
        bool record_json = is_json;
        std::vector<std::pair<std::string, double>> events;
        SseRelay sse(up_, proxy_origin_, [&](std::string_view data) { events.emplace_back(std::string(data), unix_now()); });
        auto report_events = [&] {
            for (auto& [data, at] : events) report_answer(std::move(data), "sse", session, at);
            events.clear();
        };
        auto take = [&](std::string_view got) {
            if (is_sse) {
                add(sse.feed(got));
                return;
            }
            if (record_json) {
                if (recorded.size() + got.size() > recorded_body_limit) {
                    record_json = false;
                    recorded.clear();
                } else {
                    recorded.append(got);
                }
            }
            add(got);
        };
        parser.eager(true);
        std::array<char, 16384> buf{};
        bool ok = true;
        for (;;) {
            // The body that has come already, parsed without reading.
            beast::error_code pec;
            do {
                parser.get().body().data = buf.data();
                parser.get().body().size = buf.size();
                pec = parse_held(parser, up_buffer);
                take(std::string_view(buf.data(), buf.size() - parser.get().body().size));
            } while (pec == http::error::need_buffer);
            if (pec) {
                ok = false;
                break;
            }
            if (parser.is_done()) break;
            if (!pending.empty()) {
                if (!co_await send()) co_return Exchanged{};  // the client has gone
                report_request_once();
                report_events();
            }
            auto [rec, rn] = co_await up.async_read_some(up_buffer.prepare(read_size), use_tuple);
            up_buffer.commit(rn);
            if (rec) {
                // An answer may end with its connection; else it is cut.
                if (rec == asio::error::eof) parser.put_eof(pec);
                ok = rec == asio::error::eof && !pec;
                break;
            }
        }
        // An event stream's unfinished last line goes only with a whole end.
        const std::string rest = is_sse ? sse.finish() : std::string();
        if (!ok) {
            // The upstream broke off: so does the answer, after what came.
            if (!pending.empty()) co_await send();
            report_request_once();
            report_events();
            if (record_json && !recorded.empty()) report_answer(std::move(recorded), "http", session, unix_now());
            co_return Exchanged{};
        }
        // The end of the answer, with what is left of it.
        add(rest);
        if (chunked) pending.append("0\r\n\r\n");
        bool sent = co_await send();
        report_request_once();
        report_events();
        if (record_json && !recorded.empty()) report_answer(std::move(recorded), "http", session, unix_now());
        if (!sent) co_return Exchanged{};
        downstream_ok = true;
        co_return Exchanged{head.keep_alive() && !parser.need_eof(), false};
    }

    asio::io_context& ioc_;
    HttpProxyOptions options_;
    Upstream up_;
    RecordFanout& reporter_;
    net::UpstreamClient client_;
    std::shared_ptr<net::Connections> connections_;
    std::string proxy_origin_;
    // Last, so that it is stopped (its queue done) before anything its jobs use goes.
    RecordMaker maker_;
};

}  // namespace

int run_http_proxy(const HttpProxyOptions& options, RecordFanout& reporter) {
    ::signal(SIGPIPE, SIG_IGN);
    auto up = parse_upstream(options.upstream);
    if (!up) {
        log(fmt::format("http: --upstream '{}' is not an http or https URL", options.upstream));
        return 2;
    }
    asio::io_context ioc(1);
    auto acceptor = net::listen_with_retry(ioc, options.port, options.bind_retry_ms, "http: ");
    if (!acceptor) {
        log(acceptor.error());
        return 1;
    }
    auto proxy = std::make_shared<Proxy>(ioc, options, *up, reporter);
    asio::co_spawn(ioc, proxy->listen(std::move(*acceptor)), asio::detached);
    log(fmt::format("http: proxying 127.0.0.1:{} to {}", options.port, up->origin()));
    ioc.run();
    return 0;
}

}  // namespace corvid::sidecar
