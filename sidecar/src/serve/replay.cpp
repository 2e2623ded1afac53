// Replays: a captured HTTP request sent again, as a coroutine on the
// network thread, with its outcome broadcast as a `replay_result` frame.
#include "serve/replay.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/json_limits.h"
#include "net/upstream_client.h"

namespace corvid::sidecar::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

// The request as it goes on the wire: what was captured, with the length
// the body's own and the connection ours to manage. Empty with the reason
// when it cannot be sent.
std::optional<http::request<http::string_body>> build_request(const ReplayInfo& info, const net::Upstream& up,
                                                              std::string& error) {
    // The method is written straight into the request line, so it must be non-empty and made only
    // of visible ASCII; GET passes, while "GE T" or a control character refuses the replay.
    if (info.method.empty() ||
        !std::all_of(info.method.begin(), info.method.end(), [](char c) { return c > ' ' && c < 127; })) {
        error = "invalid method " + info.method;
        return std::nullopt;
    }
    http::request<http::string_body> req;
    req.version(11);
    req.method_string(info.method);
    // The target comes from the parsed upstream, not from the captured URL string. An empty path
    // becomes "/", and the query is appended after "?" only when present.
    std::string target = up.path.empty() ? "/" : up.path;
    if (!up.query.empty()) target += "?" + up.query;
    req.target(target);
    for (const auto& [name, value] : info.headers) {
        // A CR, LF, colon or space in a name, or a CR or LF in a value, would break the header
        // lines. The whole replay is refused rather than the header being dropped.
        if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            error = "invalid header " + name;
            return std::nullopt;
        }
        // Framing headers are skipped: prepare_payload below sets the length from the replayed
        // body, and the connection is the client's to manage.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, "Connection")) {
            continue;
        }
        req.insert(name, value);
    }
    req.body() = info.body;
    req.prepare_payload();
    return req;
}

asio::awaitable<void> replay(std::shared_ptr<net::UpstreamClient> client, net::Upstream url, std::int64_t id,
                             ReplayInfo info, std::function<void(const json&)> report) {
    // The captured body is parsed only to read its JSON-RPC id. When it is not an object with
    // "id", the id is null, and find_answer then looks for an answer whose id is null.
    json msg = corvid::json::parse_or_discarded(info.body);
    json request_id = msg.is_object() && msg.contains("id") ? msg["id"] : json(nullptr);
    json result_json = nullptr, error_json = nullptr;
    auto fail = [&](std::string message) {
        // Error outcomes carry a JSON-RPC style error object serialized to text, with code -32000.
        error_json = json{{"code", -32000}, {"message", std::move(message)}}.dump();
    };
    // Latency covers building and sending, up to the 120000 ms timeout. A request that cannot be
    // built reports a latency close to zero.
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    auto req = build_request(info, url, error);
    net::Reply reply;
    if (req) {
        reply = co_await client->send(std::move(*req), std::chrono::milliseconds(120000));
    } else {
        reply.error = error;
    }
    double latency = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // An answer carrying the request's id wins even over a non-2xx status. The HTTP status is
    // reported only when no answer is found.
    if (!reply.replied) {
        fail("the replay could not reach the upstream: " + reply.error);
    } else if (auto answer = find_answer(reply.body, request_id)) {
        // Whichever of result and error the answer holds is serialized to text; a field that is
        // absent stays null.
        if (answer->contains("result")) result_json = (*answer)["result"].dump();
        if (answer->contains("error")) error_json = (*answer)["error"].dump();
    } else if (!reply.success()) {
        fail(fmt::format("the upstream answered the replay with HTTP status {}", reply.status));
    } else {
        fail("the upstream's answer to the replay holds no JSON-RPC response");
    }
    report(json{{"trace_id", id}, {"latency_ms", latency}, {"result_json", result_json}, {"error_json", error_json}});
}

}  // namespace

std::optional<ReplayInfo> parse_replay(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* k) -> const std::string* {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (!text("url") || !text("method") || !text("body")) return std::nullopt;
    ReplayInfo info{*text("url"), *text("method"), {}, *text("body")};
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
    // A single object matches only with an equal id and a result or error. An element of an array
    // (a batch) matches on its id alone.
    auto match = [&](const json& m) -> std::optional<json> {
        if (m.is_object() && m.contains("id") && m["id"] == id && (m.contains("result") || m.contains("error")))
            return m;
        if (m.is_array()) {
            for (const auto& e : m) {
                if (e.is_object() && e.contains("id") && e["id"] == id) return e;
            }
        }
        return std::nullopt;
    };
    // The upstream's answer: one nested too deep to be written out again
    // counts as no answer.
    json whole = corvid::json::parse_or_discarded(body);
    // When the whole body parses, the event-stream reading below is never tried, even if match
    // finds nothing.
    if (!whole.is_discarded()) return match(whole);
    std::string data;
    size_t pos = 0;
    // Reads the body as an event stream. Lines end at LF with an optional CR, data: lines are
    // joined with newlines, and a blank line ends an event. For example "data:
    // {\"id\":1,\"result\":{}}\n\n" yields {"id":1,"result":{}}. Using <= lets a final line
    // without a newline be read.
    while (pos <= body.size()) {
        size_t nl = body.find('\n', pos);
        std::string_view line(body.data() + pos, (nl == std::string::npos ? body.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (!data.empty()) {
                if (auto m = match(corvid::json::parse_or_discarded(data))) return m;
            }
            data.clear();
        } else if (line.rfind("data:", 0) == 0) {
            line.remove_prefix(5);
            if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (!data.empty()) data += '\n';
            data.append(line);
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // A last event that no blank line closed is still checked.
    if (!data.empty()) return match(corvid::json::parse_or_discarded(data));
    return std::nullopt;
}

Replayer::Replayer(asio::any_io_executor executor, std::function<void(const json&)> report)
    : executor_(std::move(executor)), report_(std::move(report)) {}

Replayer::~Replayer() = default;

// Remembering an id again overwrites it. The map is ordered by id, so eviction removes the
// smallest ids until 10000 remain.
void Replayer::remember(std::int64_t id, ReplayInfo info) {
    // The oldest go first; a capture of thousands keeps the recent ones.
    constexpr std::size_t kept = 10000;
    kept_[id] = std::move(info);
    while (kept_.size() > kept) kept_.erase(kept_.begin());
}

// The pointer stays valid until remember evicts or overwrites that entry.
const ReplayInfo* Replayer::find(std::int64_t id) const {
    auto it = kept_.find(id);
    return it == kept_.end() ? nullptr : &it->second;
}

// A URL that does not parse is reported at once in the same shape as any other outcome, with
// latency 0.
void Replayer::start(std::int64_t id, const ReplayInfo& info) {
    auto up = net::parse_upstream(info.url);
    if (!up) {
        report_(json{
            {"trace_id", id},
            {"latency_ms", 0},
            {"result_json", nullptr},
            {"error_json",
             json{{"code", -32000}, {"message", "the replay could not reach the upstream: malformed URL " + info.url}}
                 .dump()}});
        return;
    }
    // One client per origin keeps its connections for the next replay.
    auto& client = clients_[up->origin()];
    // Created the first time an origin is seen. The shared_ptr passed to the coroutine keeps the
    // client alive while the replay runs.
    if (!client) client = std::make_shared<net::UpstreamClient>(executor_, *up);
    // The info is copied into the coroutine, since the reference may point into kept_, which
    // remember can change. The coroutine is detached, so its outcome arrives only through report_.
    asio::co_spawn(executor_, replay(client, *up, id, info, report_), asio::detached);
}

}  // namespace corvid::sidecar::serve
