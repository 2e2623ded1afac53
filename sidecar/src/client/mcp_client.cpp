/*
 * Runs one short MCP session for the discover and call-tool verbs. Client builds a stdio or
 * Streamable HTTP transport from the options and sends initialize. When the POST is refused with a
 * fitting 4xx, it retries over HTTP+SSE, then checks the agreed protocol version and sends
 * notifications/initialized. request matches each response by id, answering server requests met
 * along the way. When a report port is set, each text the transport hands to on_text is kept in
 * texts_, and finish closes the transport and reports those texts as records. mcp_discover and
 * mcp_call_tool wrap this into result objects, with failure logging each error.
 */
#include "client/mcp_client.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "capture/record.h"
#include "cli.h"
#include "client/http_transport.h"
#include "client/legacy_sse_transport.h"
#include "client/stdio_transport.h"
#include "client/transport.h"
#include "common/diagnostics.h"
#include "common/env.h"
#include "common/process.h"
#include "common/result.h"
#include "ids.h"
#include "mcp_protocol.h"
#include "net/upstream.h"
#include "server_command.h"
#include "sinks/fanout.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using mcp::Clock;
using mcp::HttpTransport;
using mcp::LegacySseTransport;
using mcp::OnMessage;
using mcp::OnText;
using mcp::StdioTransport;
using mcp::Transport;

// An initialize refused with one of these over Streamable HTTP is tried
// again over the older HTTP+SSE transport; 401 and 403 are about
// credentials, not the transport.
bool falls_back_to_sse(unsigned status) { return status >= 400 && status <= 499 && status != 401 && status != 403; }

// One MCP session with the records of its messages.
class Client {
public:
    // options_ is a reference, so the options must outlive the Client.
    explicit Client(const McpClientOptions& options) : options_(options) {}
    // The destructor finishes, so every early return still closes the transport and reports what
    // was recorded.
    ~Client() { finish(); }

    // Connects and initialises; the error names the step.
    std::optional<std::string> start(std::chrono::milliseconds limit) {
        // Kept only to be recorded: a stream of many messages is not held
        // otherwise.
        OnText on_text = [this](std::string_view text, const char* direction) {
            // Each text is stamped with its arrival time, which its record carries later.
            if (options_.report_port) texts_.push_back({std::string(text), direction, unix_now()});
        };
        if (options_.cmd) {
            auto argv = split_command_line(*options_.cmd);
            // Quoting errors from splitting the command line are reported with the flag's name.
            if (!argv) return "invalid --cmd: " + argv.error();
            if (argv->empty()) return std::string("--cmd is empty");
            auto spawned = common::spawn(mcp::stdio_command(server_command(*argv)));
            if (!spawned) return fmt::format("cannot start '{}': {}", argv->front(), spawned.error());
            // The stdio transport takes ownership of the spawned process.
            transport_ = std::make_unique<StdioTransport>(std::move(*spawned), on_text);
        } else {
            // check_target already guarantees a URL here; value_or only keeps the error text
            // printable.
            auto up = net::parse_upstream(options_.url.value_or(""));
            if (!up) return fmt::format("not an http or https URL: {}", options_.url.value_or(""));
            transport_ = std::make_unique<HttpTransport>(std::move(*up), options_.headers, on_text);
        }
        json params = {
            {"protocolVersion", mcp_protocol::offered_version},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", mcp_protocol::client_name}, {"version", mcp_protocol::client_version}}}};
        const auto deadline = Clock::now() + limit;
        // The count before the attempt lets a refused Streamable HTTP initialize be erased from
        // the records.
        const std::size_t recorded = texts_.size();
        auto init = request("initialize", params, deadline, limit);
        // Only the HTTP transport can fall back; with stdio the cast yields null and the
        // initialize error stands.
        auto* streamable = dynamic_cast<HttpTransport*>(transport_.get());
        // A POST refused with 405 switches to HTTP+SSE; 401, 403 or a 5xx status returns the
        // initialize error as it is.
        if (!init && streamable != nullptr && falls_back_to_sse(streamable->last_status())) {
            // Nothing of the refused attempt belongs to the session.
            texts_.resize(recorded);
            // The new transport gets the same upstream, headers and on_text hook, so its texts
            // land in the same texts_.
            auto sse = std::make_unique<LegacySseTransport>(streamable->upstream(), streamable->headers(),
                                                            streamable->on_text());
            // Read before transport_ is replaced, which destroys the object streamable points to.
            const unsigned refused = streamable->last_status();
            if (auto e = sse->open(deadline)) {
                if (*e == "timeout") return fmt::format("initialize timed out after {} ms", limit.count());
                return fmt::format("initialize failed: HTTP {} to the POST, and over HTTP+SSE: {}", refused, *e);
            }
            transport_ = std::move(sse);
            // The retry shares the first attempt's deadline, so fallback never extends the
            // initialize limit.
            init = request("initialize", params, deadline, limit);
        }
        if (!init) return init.error();
        const json& result = *init;
        auto version = result.value("protocolVersion", json());
        if (!version.is_string()) return std::string("initialize failed: the answer has no protocolVersion");
        bool known = false;
        // The version the server answered must be one of known_versions; any other ends the
        // session.
        for (std::string_view v : mcp_protocol::known_versions) known = known || version.get<std::string>() == v;
        if (!known)
            return fmt::format("initialize failed: unsupported protocol version {}", version.get<std::string>());
        // The agreed version is handed to the transport, which sends it with later HTTP requests.
        transport_->set_protocol_version(version.get<std::string>());
        if (auto si = result.find("serverInfo"); si != result.end()) server_info_ = *si;
        if (server_info_.is_object() && server_info_.value("name", json()).is_string())
            server_name_ = server_info_["name"].get<std::string>();
        std::string note = json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump();
        // A notification gets no response, so the handler only answers server requests that arrive
        // meanwhile.
        if (auto e = transport_->send(note, Clock::now() + limit, [this](const json& m) { return answer_server(m); }))
            return "notifications/initialized failed: " + *e;
        return std::nullopt;
    }

    // A request's result; the error is the verb's line.
    Result<json> request(const std::string& method, const json& params, Clock::time_point deadline,
                         std::chrono::milliseconds limit) {
        // Ids start at 1 and rise by one per request, so initialize is always id 1.
        const long long id = next_id_++;
        std::string text = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
        std::optional<json> response;
        OnMessage on = [&](const json& m) {
            if (!m.is_object()) return false;
            auto mid = m.find("id");
            // A message counts as the response only if it has no method and carries this request's
            // integer id; anything else goes to answer_server.
            if (!m.contains("method") && mid != m.end() && mid->is_number_integer() && mid->get<long long>() == id) {
                response = m;
                return true;
            }
            answer_server(m);
            return false;
        };
        auto error = transport_->send(text, deadline, on);
        // send may already have delivered the response in its own answer; only otherwise is pump
        // used to wait for it.
        if (!error && !response) error = transport_->pump(deadline, on);
        if (error) {
            // Transports report a timeout as the bare text "timeout", turned here into a message
            // naming the method and its limit.
            if (*error == "timeout") return make_error(fmt::format("{} timed out after {} ms", method, limit.count()));
            return make_error(fmt::format("{} failed: {}", method, *error));
        }
        if (auto e = response->find("error"); e != response->end()) {
            // A JSON-RPC error becomes its code, dumped as JSON, followed by its message text.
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
        // The flag keeps an explicit finish and the destructor from closing and reporting twice.
        if (finished_) return;
        finished_ = true;
        if (transport_) transport_->close();
        // Without a report port nothing was recorded, so only the transport is closed.
        if (!options_.report_port || texts_.empty()) return;
        FanoutOptions fo;
        fo.inject_port = options_.report_port;
        RecordFanout fanout(fo);
        // Each reported session gets a fresh id; the server name stays empty when serverInfo had
        // no string name.
        const CaptureTags tags{new_session_id(), server_name_, std::string(mcp_protocol::client_name)};
        const char* transport = transport_ ? transport_->name() : "stdio";
        for (const auto& t : texts_)
            fanout.report_all(records_from_message(t.text, t.direction, transport, tags, t.ts));
        // Pending reports get close_grace to go out before the fanout closes.
        fanout.close(mcp_time_limits().close_grace);
    }

private:
    // Server requests get answers (ping: {}, others: method not found);
    // notifications are skipped.
    bool answer_server(const json& m) {
        // Only requests, which carry both method and id, are answered; notifications and responses
        // are skipped.
        if (!m.is_object() || !m.contains("method") || !m.contains("id")) return false;
        // The reply echoes the request's id unchanged, whatever its JSON type.
        json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
        if (m["method"] == "ping") {
            reply["result"] = json::object();
        } else {
            reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        }
        // The reply has its own 5 s deadline, and a handler that accepts nothing; a failed send is
        // ignored.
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
    // Exactly one target is required; both missing and both given are errors.
    if (!options.cmd && !options.url) return std::string("either --cmd or --url is required");
    if (options.cmd && options.url) return std::string("give --cmd or --url, not both");
    return std::nullopt;
}

// The other fields of out keep their defaults, and the error is logged as well as returned.
json failure(json out, const std::string& error) {
    common::log_line(error);
    out["ok"] = false;
    out["error"] = error;
    return out;
}

}  // namespace

McpTimeLimits mcp_time_limits() {
    McpTimeLimits l;
    // A missing, non-numeric or zero divisor leaves the limits as they are; close_grace is never
    // divided.
    if (auto d = common::get_env("CRVD_MCP_TIME_DIVISOR")) {
        unsigned divisor = 0;
        auto [end, ec] = std::from_chars(d->data(), d->data() + d->size(), divisor);
        if (ec == std::errc() && divisor > 0) {
            // With a divisor of 4, the 20000 ms initialize limit becomes 5000 ms.
            l.initialize /= divisor;
            l.list_tools /= divisor;
            l.call_tool /= divisor;
        }
    }
    return l;
}

std::optional<std::pair<std::string, std::string>> parse_header_line(const std::string& line) {
    // "X-Key: a: b" gives ("X-Key", "a: b"); a line starting with ": " or lacking ": " gives none.
    auto at = line.find(": ");
    if (at == std::string::npos || at == 0) return std::nullopt;
    return std::pair{line.substr(0, at), line.substr(at + 2)};
}

json mcp_discover(const McpClientOptions& options, const McpTimeLimits& limits) {
    json out = {{"ok", false}, {"server_info", nullptr}, {"tools", nullptr}, {"error", nullptr}};
    if (auto e = check_target(options)) return failure(out, *e);
    Client client(options);
    if (auto e = client.start(limits.initialize)) return failure(out, *e);
    // One deadline covers all pages, so a server paging slowly runs out of time as a whole.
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
        // Only a cursor equal to the one just sent is caught; longer cycles run until the
        // deadline.
        if (cursor && *cursor == next->get<std::string>()) break;  // a server that repeats its cursor
        cursor = next->get<std::string>();
    }
    out["server_info"] = client.server_info();
    // Finishing before building the answer closes the session and sends its records while the
    // result is still pending.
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
    // The session is closed before the result is checked, so a failed call is reported too.
    client.finish();
    if (!result) return failure(out, result.error());
    out["ok"] = true;
    out["result"] = std::move(*result);
    return out;
}

}  // namespace corvid::sidecar
