#include "client/mcp_client.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/url.hpp>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/record.h"
#include "client/sse.h"
#include "cli.h"
#include "common/diagnostics.h"
#include "common/env.h"
#include "common/json_limits.h"
#include "common/result.h"
#include "common/process.h"
#include "ids.h"
#include "net/upstream_client.h"
#include "server_command.h"
#include "sinks/fanout.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* our_protocol_version = "2025-06-18";
constexpr const char* accepted_versions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Called with each message the server sends; true once the awaited one came.
using OnMessage = std::function<bool(const json&)>;
// Called with the text of each message either way.
using OnText = std::function<void(std::string_view text, const char* direction)>;

// Hands each JSON-RPC message of `text` (one, or a batch) to `on`; text that
// is not JSON is skipped with a line on stderr.
// A message nested too deep to be walked is not handed on: in its place
// goes an error answer to the same id, so the request it answers fails
// with the reason.
json too_deep_stand_in(const json& m) {
    json out = {{"jsonrpc", "2.0"},
                {"id", nullptr},
                {"error", {{"code", -32700}, {"message", fmt::format("the server's message is {}", corvid::json::too_deep_message)}}}};
    if (m.is_object()) {
        if (auto id = m.find("id"); id != m.end() && id->is_primitive()) out["id"] = *id;
    }
    platform::log_line(fmt::format("a message from the server is {}", corvid::json::too_deep_message));
    return out;
}

bool deliver(std::string_view text, const OnMessage& on) {
    // nlohmann reads any depth with a stack of its own; only what is then
    // walked must stay within the limit.
    const bool too_deep = corvid::json::nested_too_deep(text);
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        platform::log_line("skipped a line from the server that is not JSON");
        return false;
    }
    auto one = [&](const json& m) {
        if (too_deep && corvid::json::nested_too_deep(m, corvid::json::max_json_depth - 1)) return on(too_deep_stand_in(m));
        return on(m);
    };
    bool done = false;
    if (doc.is_array()) {
        for (const auto& m : doc) done = one(m) || done;
    } else if (too_deep) {
        done = on(too_deep_stand_in(doc));
    } else {
        done = on(doc);
    }
    return done;
}

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one message; an HTTP answer's messages go to `on` at once.
    virtual std::optional<std::string> send(const std::string& text, Clock::time_point deadline, const OnMessage& on) = 0;
    // Reads messages until `on` says the awaited one came.
    virtual std::optional<std::string> pump(Clock::time_point deadline, const OnMessage& on) = 0;
    virtual void set_protocol_version(const std::string&) {}
    virtual void close() = 0;
    virtual const char* name() const = 0;
};

class StdioTransport final : public Transport {
public:
    StdioTransport(platform::Spawned spawned, OnText on_text) : s_(std::move(spawned)), on_text_(std::move(on_text)) {}
    ~StdioTransport() override { close(); }

    std::optional<std::string> send(const std::string& text, Clock::time_point, const OnMessage&) override {
        on_text_(text, client_to_server);
        if (auto r = s_.child->write_stdin(text + "\n"); !r) return "cannot write to the server: " + r.error();
        return std::nullopt;
    }

    std::optional<std::string> pump(Clock::time_point deadline, const OnMessage& on) override {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::string("timeout");
            bool timed_out = false;
            auto event = s_.events->recv_for(left, &timed_out);
            if (!event) return timed_out ? std::string("timeout") : std::string("the server's output ended");
            switch (event->kind) {
                case platform::ProcessEvent::Kind::Stdout: {
                    if (event->text.find_first_not_of(" \t\r") == std::string::npos) break;
                    on_text_(event->text, server_to_client);
                    if (deliver(event->text, on)) return std::nullopt;
                    break;
                }
                case platform::ProcessEvent::Kind::Stderr: break;
                case platform::ProcessEvent::Kind::Error: return "reading the server failed: " + event->text;
                case platform::ProcessEvent::Kind::Terminated:
                    if (event->signal) return fmt::format("the server ended (signal {}) before answering", *event->signal);
                    return fmt::format("the server exited (code {}) before answering", event->code.value_or(-1));
            }
        }
    }

    void close() override {
        if (s_.child) {
            s_.child->kill_tree();
            s_.child.reset();
        }
    }
    const char* name() const override { return "stdio"; }

private:
    platform::Spawned s_;
    OnText on_text_;
};

class HttpTransport final : public Transport {
public:
    HttpTransport(net::Upstream up, std::vector<std::pair<std::string, std::string>> headers, OnText on_text)
        : up_(std::move(up)), headers_(std::move(headers)), on_text_(std::move(on_text)) {}

    std::optional<std::string> send(const std::string& text, Clock::time_point deadline, const OnMessage& on) override {
        on_text_(text, client_to_server);
        return exchange(http::verb::post, text, deadline, on);
    }

    std::optional<std::string> pump(Clock::time_point, const OnMessage&) override {
        return std::string("the server's HTTP answer held no response");
    }

    void set_protocol_version(const std::string& v) override { version_ = v; }

    // The status of the last answer (0 before one came).
    unsigned last_status() const { return last_status_; }
    const net::Upstream& upstream() const { return up_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const OnText& on_text() const { return on_text_; }

    void close() override {
        if (session_id_.empty()) return;
        exchange(http::verb::delete_, "", Clock::now() + 1s, [](const json&) { return false; });
        session_id_.clear();
    }
    const char* name() const override { return "http"; }

private:
    std::optional<std::string> exchange(http::verb verb, const std::string& body, Clock::time_point deadline,
                                        const OnMessage& on) {
        http::request<http::string_body> req{verb, target(), 11};
        req.set(http::field::host, up_.host_header());
        req.set(http::field::accept, "application/json, text/event-stream");
        if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
        if (!session_id_.empty()) req.set("Mcp-Session-Id", session_id_);
        if (!version_.empty()) req.set("MCP-Protocol-Version", version_);
        for (const auto& [k, v] : headers_) req.set(k, v);
        req.body() = body;
        req.prepare_payload();

        asio::io_context io;
        net::UpstreamClient client(io.get_executor(), up_);
        std::optional<std::string> error;
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto cerr = co_await client.with_connection(
                    [&](auto& s, bool) -> asio::awaitable<net::Exchanged> {
                        error = co_await exchange_on(s, req, deadline, on);
                        co_return net::Exchanged{};
                    },
                    std::max(left, std::chrono::seconds(1)));
                if (cerr) error = fmt::format("cannot connect to {}: {}", up_.host_header(), cerr->message);
            },
            asio::detached);
        io.run();
        return error;
    }

    template <class Stream>
    asio::awaitable<std::optional<std::string>> exchange_on(Stream& s, const http::request<http::string_body>& req,
                                                            Clock::time_point deadline, const OnMessage& on) {
        auto failed = [](const beast::error_code& ec, const char* what) -> std::string {
            if (ec == beast::error::timeout) return "timeout";
            return fmt::format("{} failed: {}", what, ec.message());
        };
        beast::get_lowest_layer(s).expires_at(deadline);
        auto [wec, wn] = co_await http::async_write(s, req, net::use_tuple);
        if (wec) co_return failed(wec, "sending the request");
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, net::use_tuple);
        if (hec) co_return failed(hec, "reading the answer");
        const auto& head = parser.get();
        if (auto sid = head.find("Mcp-Session-Id"); sid != head.end() && session_id_.empty())
            session_id_ = std::string(sid->value());
        const unsigned status = head.result_int();
        last_status_ = status;
        const bool sse = std::string_view(head[http::field::content_type]).rfind("text/event-stream", 0) == 0;
        if (sse && status / 100 == 2) {
            SseReader reader;
            auto on_data = [&](std::string_view, std::string_view data) {
                on_text_(data, server_to_client);
                return deliver(data, on);
            };
            while (!parser.is_done()) {
                auto [rec, rn] = co_await http::async_read_some(s, buffer, parser, net::use_tuple);
                std::string chunk = std::move(parser.get().body());
                parser.get().body().clear();
                if (reader.feed(chunk, on_data)) co_return std::nullopt;
                if (rec == http::error::end_of_stream || rec == asio::error::eof) break;
                if (rec && rec != http::error::need_buffer) co_return failed(rec, "reading the event stream");
            }
            co_return std::nullopt;
        }
        auto [rec, rn] = co_await http::async_read(s, buffer, parser, net::use_tuple);
        if (rec) co_return failed(rec, "reading the answer");
        const std::string& text = parser.get().body();
        if (status / 100 != 2) {
            co_return fmt::format("HTTP {} {}{}{}", status, std::string(parser.get().reason()), text.empty() ? "" : ": ",
                                  text.substr(0, 200));
        }
        // Accepted: the answer comes another way (an event stream).
        if (status == 202 || text.find_first_not_of(" \t\r\n") == std::string::npos) co_return std::nullopt;
        on_text_(text, server_to_client);
        deliver(text, on);
        co_return std::nullopt;
    }

    std::string target() const {
        std::string t = up_.path.empty() ? "/" : up_.path;
        if (!up_.query.empty()) t += "?" + up_.query;
        return t;
    }

    net::Upstream up_;
    std::vector<std::pair<std::string, std::string>> headers_;
    OnText on_text_;
    std::string session_id_, version_;
    unsigned last_status_ = 0;
};

// An initialize refused with one of these over Streamable HTTP is tried
// again over the older HTTP+SSE transport; 401 and 403 are about
// credentials, not the transport.
bool falls_back_to_sse(unsigned status) { return status >= 400 && status <= 499 && status != 401 && status != 403; }

// The older HTTP+SSE transport: a GET opens the server's event stream,
// whose first `endpoint` event names where to POST our messages; every
// answer comes on the stream. The stream is read on a thread of its own.
class LegacySseTransport final : public Transport {
public:
    LegacySseTransport(net::Upstream up, std::vector<std::pair<std::string, std::string>> headers, OnText on_text)
        : up_(std::move(up)), headers_(std::move(headers)), on_text_(std::move(on_text)) {}
    ~LegacySseTransport() override { close(); }

    // Opens the stream and waits for its endpoint; the error tells why not.
    std::optional<std::string> open(Clock::time_point deadline) {
        asio::co_spawn(io_, read_stream(deadline), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [&] { return endpoint_ || ended_; })) return std::string("timeout");
        if (!endpoint_) return *ended_;
        poster_ = std::make_unique<HttpTransport>(std::move(*endpoint_), headers_, on_text_);
        return std::nullopt;
    }

    std::optional<std::string> send(const std::string& text, Clock::time_point deadline, const OnMessage& on) override {
        if (!poster_) return std::string("the event stream is not open");
        auto error = poster_->send(text, deadline, on);
        if (error && poster_->last_status() >= 300)
            return fmt::format("{} (the message endpoint refused it)", *error);
        return error;
    }

    std::optional<std::string> pump(Clock::time_point deadline, const OnMessage& on) override {
        for (;;) {
            std::string data;
            {
                std::unique_lock lock(mutex_);
                if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || ended_; }))
                    return std::string("timeout");
                if (queue_.empty()) return *ended_;
                data = std::move(queue_.front());
                queue_.pop_front();
            }
            on_text_(data, server_to_client);
            if (deliver(data, on)) return std::nullopt;
        }
    }

    void close() override {
        io_.stop();
        if (thread_.joinable()) thread_.join();
        poster_.reset();
    }
    const char* name() const override { return "sse"; }

private:
    asio::awaitable<void> read_stream(Clock::time_point deadline) {
        net::UpstreamClient client(co_await asio::this_coro::executor, up_);
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
        auto cerr = co_await client.with_connection(
            [&](auto& s, bool) -> asio::awaitable<net::Exchanged> {
                end(co_await read_events(s, deadline));
                co_return net::Exchanged{};
            },
            std::max(left, std::chrono::seconds(1)));
        if (cerr) end(fmt::format("cannot connect to {}: {}", up_.host_header(), cerr->message));
    }

    template <class Stream>
    asio::awaitable<std::string> read_events(Stream& s, Clock::time_point deadline) {
        std::string target = up_.path.empty() ? "/" : up_.path;
        if (!up_.query.empty()) target += "?" + up_.query;
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, up_.host_header());
        req.set(http::field::accept, "text/event-stream");
        req.set(http::field::cache_control, "no-cache");
        for (const auto& [k, v] : headers_) req.set(k, v);
        beast::get_lowest_layer(s).expires_at(deadline);
        auto [wec, wn] = co_await http::async_write(s, req, net::use_tuple);
        if (wec) co_return fmt::format("GET failed: {}", wec.message());
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, net::use_tuple);
        if (hec == beast::error::timeout) co_return std::string("timeout");
        if (hec) co_return fmt::format("GET failed: {}", hec.message());
        const auto& head = parser.get();
        const bool sse = std::string_view(head[http::field::content_type]).rfind("text/event-stream", 0) == 0;
        if (head.result_int() != 200 || !sse)
            co_return fmt::format("GET answered HTTP {} {}{}", head.result_int(), std::string(head.reason()),
                                  sse ? "" : " without an event stream");
        // The stream stays open for the whole session.
        beast::get_lowest_layer(s).expires_never();
        SseReader reader;
        std::optional<std::string> refused;
        auto on_event = [&](std::string_view event, std::string_view data) {
            if (event == "endpoint") {
                auto endpoint = resolve_endpoint(data);
                if (!endpoint) {
                    refused = endpoint.error();
                    return true;
                }
                std::lock_guard lock(mutex_);
                if (!endpoint_ && !poster_) endpoint_ = std::move(*endpoint);
            } else if (event == "message") {
                std::lock_guard lock(mutex_);
                queue_.emplace_back(data);
            }
            ready_.notify_all();
            return false;
        };
        while (!parser.is_done()) {
            auto [rec, rn] = co_await http::async_read_some(s, buffer, parser, net::use_tuple);
            std::string chunk = std::move(parser.get().body());
            parser.get().body().clear();
            reader.feed(chunk, on_event);
            if (refused) co_return *refused;
            if (rec == http::error::end_of_stream || rec == asio::error::eof) break;
            if (rec && rec != http::error::need_buffer) co_return fmt::format("reading the event stream failed: {}", rec.message());
        }
        co_return std::string("the server's event stream ended");
    }

    // The endpoint event's URL, relative to the stream's; it must be on the
    // same origin (our headers go there).
    Result<net::Upstream> resolve_endpoint(std::string_view data) const {
        std::string base_text = up_.origin() + (up_.path.empty() ? "/" : up_.path);
        auto base = boost::urls::parse_uri(base_text);
        auto ref = boost::urls::parse_uri_reference(data);
        if (base.has_error() || ref.has_error()) return make_error(fmt::format("the endpoint event is not a URL: {}", data));
        boost::urls::url resolved(*base);
        if (resolved.resolve(*ref).has_error()) return make_error(fmt::format("the endpoint event is not a URL: {}", data));
        auto up = net::parse_upstream(resolved.buffer());
        if (!up || up->origin() != up_.origin())
            return make_error(fmt::format("the endpoint {} is not on {}", std::string(resolved.buffer()), up_.origin()));
        return *up;
    }

    void end(std::string why) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) ended_ = std::move(why);
        }
        ready_.notify_all();
    }

    net::Upstream up_;
    std::vector<std::pair<std::string, std::string>> headers_;
    OnText on_text_;
    std::unique_ptr<HttpTransport> poster_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<net::Upstream> endpoint_;
    std::deque<std::string> queue_;
    std::optional<std::string> ended_;
    std::thread thread_;
    asio::io_context io_;  // last: its handlers go before the members they use
};

// One MCP session with the records of its messages.
class Client {
public:
    explicit Client(const McpClientOptions& options) : options_(options) {}
    ~Client() { finish(); }

    // Connects and initialises; the error names the step.
    std::optional<std::string> start(std::chrono::milliseconds limit) {
        OnText on_text = [this](std::string_view text, const char* direction) {
            texts_.push_back({std::string(text), direction, unix_now()});
        };
        if (options_.cmd) {
            auto argv = split_command_line(*options_.cmd);
            if (!argv) return "invalid --cmd: " + argv.error();
            if (argv->empty()) return std::string("--cmd is empty");
            auto spawned = platform::spawn(server_command(*argv));
            if (!spawned) return fmt::format("cannot start '{}': {}", argv->front(), spawned.error());
            transport_ = std::make_unique<StdioTransport>(std::move(*spawned), on_text);
        } else {
            auto up = net::parse_upstream(options_.url.value_or(""));
            if (!up) return fmt::format("not an http or https URL: {}", options_.url.value_or(""));
            transport_ = std::make_unique<HttpTransport>(std::move(*up), options_.headers, on_text);
        }
        json params = {{"protocolVersion", our_protocol_version},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "corvid"}, {"version", "0.3.0"}}}};
        const auto deadline = Clock::now() + limit;
        const std::size_t recorded = texts_.size();
        auto init = request("initialize", params, deadline, limit);
        auto* streamable = dynamic_cast<HttpTransport*>(transport_.get());
        if (!init && streamable != nullptr && falls_back_to_sse(streamable->last_status())) {
            // Nothing of the refused attempt belongs to the session.
            texts_.resize(recorded);
            auto sse =
                std::make_unique<LegacySseTransport>(streamable->upstream(), streamable->headers(), streamable->on_text());
            const unsigned refused = streamable->last_status();
            if (auto e = sse->open(deadline)) {
                if (*e == "timeout") return fmt::format("initialize timed out after {} ms", limit.count());
                return fmt::format("initialize failed: HTTP {} to the POST, and over HTTP+SSE: {}", refused, *e);
            }
            transport_ = std::move(sse);
            init = request("initialize", params, deadline, limit);
        }
        if (!init) return init.error();
        const json& result = *init;
        auto version = result.value("protocolVersion", json());
        if (!version.is_string()) return std::string("initialize failed: the answer has no protocolVersion");
        bool known = false;
        for (const char* v : accepted_versions) known = known || version.get<std::string>() == v;
        if (!known) return fmt::format("initialize failed: unsupported protocol version {}", version.get<std::string>());
        transport_->set_protocol_version(version.get<std::string>());
        if (auto si = result.find("serverInfo"); si != result.end()) server_info_ = *si;
        if (server_info_.is_object() && server_info_.value("name", json()).is_string())
            server_name_ = server_info_["name"].get<std::string>();
        std::string note = json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump();
        if (auto e = transport_->send(note, Clock::now() + limit, [this](const json& m) { return answer_server(m); }))
            return "notifications/initialized failed: " + *e;
        return std::nullopt;
    }

    // A request's result; the error is the verb's line.
    Result<json> request(const std::string& method, const json& params, Clock::time_point deadline,
                         std::chrono::milliseconds limit) {
        const long long id = next_id_++;
        std::string text = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
        std::optional<json> response;
        OnMessage on = [&](const json& m) {
            if (!m.is_object()) return false;
            auto mid = m.find("id");
            if (!m.contains("method") && mid != m.end() && mid->is_number_integer() && mid->get<long long>() == id) {
                response = m;
                return true;
            }
            answer_server(m);
            return false;
        };
        auto error = transport_->send(text, deadline, on);
        if (!error && !response) error = transport_->pump(deadline, on);
        if (error) {
            if (*error == "timeout")
                return make_error(fmt::format("{} timed out after {} ms", method, limit.count()));
            return make_error(fmt::format("{} failed: {}", method, *error));
        }
        if (auto e = response->find("error"); e != response->end()) {
            return make_error(fmt::format("{} failed: {} {}", method, e->value("code", json()).dump(),
                                                     e->value("message", std::string())));
        }
        auto r = response->find("result");
        if (r == response->end()) return make_error(method + " failed: the response has no result");
        return *r;
    }

    const json& server_info() const { return server_info_; }

    // Ends the session (the server's process group too) and reports it.
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (transport_) transport_->close();
        if (!options_.report_port || texts_.empty()) return;
        FanoutOptions fo;
        fo.inject_port = options_.report_port;
        RecordFanout fanout(fo);
        const CaptureTags tags{new_session_id(), server_name_, "corvid"};
        const char* transport = transport_ ? transport_->name() : "stdio";
        for (const auto& t : texts_) fanout.report_all(records_from_message(t.text, t.direction, transport, tags, t.ts));
        fanout.close(mcp_time_limits().close_grace);
    }

private:
    // Server requests get answers (ping: {}, others: method not found);
    // notifications are skipped.
    bool answer_server(const json& m) {
        if (!m.is_object() || !m.contains("method") || !m.contains("id")) return false;
        json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
        if (m["method"] == "ping") {
            reply["result"] = json::object();
        } else {
            reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        }
        transport_->send(reply.dump(), Clock::now() + 5s, [](const json&) { return false; });
        return false;
    }

    struct Text {
        std::string text;
        const char* direction;
        double ts;
    };
    const McpClientOptions& options_;
    std::unique_ptr<Transport> transport_;
    std::vector<Text> texts_;
    json server_info_;
    std::string server_name_;
    long long next_id_ = 1;
    bool finished_ = false;
};

std::optional<std::string> check_target(const McpClientOptions& options) {
    if (!options.cmd && !options.url) return std::string("either --cmd or --url is required");
    if (options.cmd && options.url) return std::string("give --cmd or --url, not both");
    return std::nullopt;
}

json failure(json out, const std::string& error) {
    platform::log_line(error);
    out["ok"] = false;
    out["error"] = error;
    return out;
}

}  // namespace

McpTimeLimits mcp_time_limits() {
    McpTimeLimits l;
    if (auto d = platform::get_env("CRVD_MCP_TIME_DIVISOR")) {
        unsigned divisor = 0;
        auto [end, ec] = std::from_chars(d->data(), d->data() + d->size(), divisor);
        if (ec == std::errc() && divisor > 0) {
            l.initialize /= divisor;
            l.list_tools /= divisor;
            l.call_tool /= divisor;
        }
    }
    return l;
}

std::optional<std::pair<std::string, std::string>> parse_header_line(const std::string& line) {
    auto at = line.find(": ");
    if (at == std::string::npos || at == 0) return std::nullopt;
    return std::pair{line.substr(0, at), line.substr(at + 2)};
}

json mcp_discover(const McpClientOptions& options, const McpTimeLimits& limits) {
    json out = {{"ok", false}, {"server_info", nullptr}, {"tools", nullptr}, {"error", nullptr}};
    if (auto e = check_target(options)) return failure(out, *e);
    Client client(options);
    if (auto e = client.start(limits.initialize)) return failure(out, *e);
    const auto deadline = Clock::now() + limits.list_tools;
    json tools = json::array();
    std::optional<std::string> cursor;
    for (;;) {
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        auto page = client.request("tools/list", params, deadline, limits.list_tools);
        if (!page) return failure(out, page.error());
        if (auto t = page->find("tools"); t != page->end() && t->is_array())
            for (const auto& tool : *t) tools.push_back(tool);
        auto next = page->find("nextCursor");
        if (next == page->end() || !next->is_string() || next->get<std::string>().empty()) break;
        if (cursor && *cursor == next->get<std::string>()) break;  // a server that repeats its cursor
        cursor = next->get<std::string>();
    }
    out["server_info"] = client.server_info();
    client.finish();
    out["ok"] = true;
    out["tools"] = std::move(tools);
    return out;
}

json mcp_call_tool(const McpClientOptions& options, const std::string& tool, const json& arguments,
                   const McpTimeLimits& limits) {
    json out = {{"ok", false}, {"result", nullptr}, {"error", nullptr}};
    if (auto e = check_target(options)) return failure(out, *e);
    Client client(options);
    if (auto e = client.start(limits.initialize)) return failure(out, *e);
    auto result = client.request("tools/call", {{"name", tool}, {"arguments", arguments}},
                                 Clock::now() + limits.call_tool, limits.call_tool);
    client.finish();
    if (!result) return failure(out, result.error());
    out["ok"] = true;
    out["result"] = std::move(*result);
    return out;
}

}  // namespace corvid::sidecar
