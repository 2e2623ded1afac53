/*
 * Gathers the MCP servers a user has set up or has running. Known client config files and each
 * given folder's project files are read into uniform server records. When HTTP scanning is asked
 * for, remote servers from those records and servers found by probing local ports are added.
 * Config reading runs read_file, then a strict parse, servers_of and scanned_server. Probing runs
 * one coroutine per port on one io_context under one deadline, trying an initialize at /mcp, then
 * an event stream at /sse. mcp_scan merges the results into three lists, drops repeated folders
 * and URLs, and reports the count and the time taken.
 */
#include "client/scan.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <optional>

#include "cli.h"
#include "client/sse.h"
#include "common/client_config.h"
#include "common/diagnostics.h"
#include "common/env.h"
#include "common/json_limits.h"
#include "common/paths.h"
#include "common/read_limits.h"
#include "common/sidecar_protocol.h"
#include "mcp_protocol.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
namespace cc = client_config;

// Errors come back as values rather than exceptions, so each probing step checks its code and
// gives up quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Ports where local MCP servers and their examples commonly listen.
constexpr unsigned short fixed_probe_ports[] = {3000, 3001, 3002, 3003, 3333, 4000, 5000, 5001, 7000, 8000,
                                                8001, 8008, 8080, 8081, 8090, 8765, 8888, 9000, 10000};

// A missing file gives none with why left empty and is skipped silently; a read failure sets why
// so the caller can log it.
std::optional<std::string> read_file(const fs::path& file, std::string& why) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto bytes = cc::read_config_file(file);
    if (!bytes) {
        why = bytes.error();
        return std::nullopt;
    }
    return std::move(*bytes);
}

// A missing key gives null; nlohmann's find also gives end for a non-object entry, so that is null
// too.
const json* member(const json& entry, std::string_view key) {
    auto it = entry.find(std::string(key));
    return it == entry.end() ? nullptr : &*it;
}

std::string text_or_empty(const json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

json nullable(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// The server records of every entry of `document`'s servers object.
std::vector<json> servers_of(const std::string& source, const std::string& config_path, const json& document) {
    // An entry is kept only when find_server_entry locates it by the same name in a copy of the
    // document; others are skipped.
    std::vector<json> out;
    const json* servers = cc::find_servers_object(document, source);
    if (servers == nullptr) return out;
    json copy = document;  // find_server_entry's form, for the very entry the back end patches
    for (const auto& [name, entry] : servers->items()) {
        if (cc::find_server_entry(copy, source, name) == nullptr) continue;
        out.push_back(scanned_server(source, config_path, name, entry));
    }
    return out;
}

void add_file(std::vector<json>& to, const std::string& source, const std::optional<fs::path>& file) {
    // A client whose config path cannot be resolved adds nothing.
    if (!file) return;
    for (auto& s : scan_client_file(source, *file)) to.push_back(std::move(s));
}

// ---- probing ---------------------------------------------------------------

// The JSON-RPC message in an answer's text, if it is one.
bool is_jsonrpc(std::string_view text) {
    json doc = corvid::json::parse_or_discarded(text);
    // For a batch answer only the first element is checked: [{"jsonrpc":"2.0"}] passes, while []
    // or {} fails.
    if (doc.is_array() && !doc.empty()) doc = doc[0];
    return doc.is_object() && doc.value("jsonrpc", json()) == "2.0";
}

// A probe's answer is read up to this much.
constexpr std::size_t probe_body_limit = 1u << 20;

template <class Parser>
asio::awaitable<bool> first_event(beast::tcp_stream& s, beast::flat_buffer& buffer, Parser& parser,
                                  const SseReader::OnEvent& on) {
    // The reader applies the same 1 MiB bound as the parser's body limit.
    SseReader reader(probe_body_limit);
    bool done = false;
    while (!done && !parser.is_done()) {
        auto [ec, n] = co_await http::async_read_some(s, buffer, parser, use_tuple);
        // The parsed body is moved out and cleared each time, so the reader sees each byte once.
        std::string chunk = std::move(parser.get().body());
        parser.get().body().clear();
        // Reading stops as soon as the callback accepts an event, without waiting for the rest of
        // the stream.
        done = reader.feed(chunk, on);
        // need_buffer only asks for more input; any other error, such as the deadline passing,
        // ends the loop with the result so far.
        if (ec && ec != http::error::need_buffer) break;
    }
    co_return done;
}

http::request<http::string_body> probe_request(http::verb verb, unsigned short port, const std::string& target) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    return req;
}

// A connection to 127.0.0.1:`port` that gives up at `deadline`; none when
// nothing accepts it.
asio::awaitable<std::optional<beast::tcp_stream>> connect_probe(unsigned short port, Clock::time_point deadline) {
    beast::tcp_stream s(co_await asio::this_coro::executor);
    // The expiry stays on the stream, so the same deadline also bounds every later write and read
    // on it.
    s.expires_at(deadline);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::optional<beast::tcp_stream>(std::move(s));
}

// An MCP server over Streamable HTTP at `target`: our initialize gets a
// JSON-RPC answer (its session is ended again).
asio::awaitable<bool> answers_streamable(unsigned short port, std::string target, Clock::time_point deadline) {
    auto connected = co_await connect_probe(port, deadline);
    if (!connected) co_return false;
    beast::tcp_stream& s = *connected;
    auto req = probe_request(http::verb::post, port, target);
    // Both media types are accepted, since a Streamable HTTP server may answer in either form.
    req.set(http::field::accept, "application/json, text/event-stream");
    req.set(http::field::content_type, "application/json");
    req.body() =
        json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "initialize"},
             {"params",
              {{"protocolVersion", mcp_protocol::offered_version},
               {"capabilities", json::object()},
               {"clientInfo", {{"name", mcp_protocol::client_name}, {"version", mcp_protocol::client_version}}}}}}
            .dump();
    // prepare_payload sets Content-Length from the JSON body.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, req, use_tuple);
    if (wec) co_return false;
    beast::flat_buffer buffer = common::bounded_buffer();
    http::response_parser<http::string_body> parser;
    parser.body_limit(probe_body_limit);
    auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, use_tuple);
    if (hec) co_return false;
    // The session id is taken from the response head before the body is read.
    const std::string session(parser.get()["Mcp-Session-Id"]);
    bool mcp = false;
    // An event-stream answer passes if an event's data is a JSON-RPC message; any other answer is
    // read whole and parsed.
    if (std::string_view(parser.get()[http::field::content_type]).rfind("text/event-stream", 0) == 0) {
        mcp = co_await first_event(s, buffer, parser,
                                   [&](std::string_view, std::string_view data) { return is_jsonrpc(data); });
    } else {
        auto [rec, rn] = co_await http::async_read(s, buffer, parser, use_tuple);
        mcp = !rec && is_jsonrpc(parser.get().body());
    }
    // A DELETE carrying the session id, on a fresh connection, ends the session the probe opened;
    // its answer and any error are ignored.
    if (mcp && !session.empty()) {
        if (auto closing = co_await connect_probe(port, deadline)) {
            beast::tcp_stream& d = *closing;
            auto del = probe_request(http::verb::delete_, port, target);
            del.set("Mcp-Session-Id", session);
            del.prepare_payload();
            co_await http::async_write(d, del, use_tuple);
            beast::flat_buffer b = common::bounded_buffer();
            http::response<http::string_body> ignored;
            co_await http::async_read(d, b, ignored, use_tuple);
        }
    }
    co_return mcp;
}

// An MCP server over HTTP+SSE at `target`: a GET opens an event stream
// whose first event names the message endpoint.
asio::awaitable<bool> answers_sse(unsigned short port, std::string target, Clock::time_point deadline) {
    auto connected = co_await connect_probe(port, deadline);
    if (!connected) co_return false;
    beast::tcp_stream& s = *connected;
    auto req = probe_request(http::verb::get, port, target);
    req.set(http::field::accept, "text/event-stream");
    auto [wec, wn] = co_await http::async_write(s, req, use_tuple);
    if (wec) co_return false;
    beast::flat_buffer buffer = common::bounded_buffer();
    http::response_parser<http::string_body> parser;
    parser.body_limit(probe_body_limit);
    auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, use_tuple);
    // Only a 200 with an event-stream content type is read further.
    if (hec || parser.get().result_int() != 200) co_return false;
    if (std::string_view(parser.get()[http::field::content_type]).rfind("text/event-stream", 0) != 0) co_return false;
    // Passes when an event named endpoint arrives before the body ends, an error occurs or the
    // deadline passes; other events are skipped.
    co_return co_await first_event(s, buffer, parser,
                                   [](std::string_view event, std::string_view) { return event == "endpoint"; });
}

// The URL of each port's MCP server (at /mcp, else at /sse), in the ports'
// order, all within `limit`.
std::vector<std::string> probe_ports(const std::vector<unsigned short>& ports, std::chrono::milliseconds limit) {
    asio::io_context io;
    const auto deadline = Clock::now() + limit;
    // Results go by index, so the list keeps the ports' order; an empty string means no server
    // found there.
    std::vector<std::string> found(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                const unsigned short port = ports[i];
                // /sse is tried only when /mcp did not answer as Streamable HTTP, so a port yields
                // at most one URL.
                if (co_await answers_streamable(port, "/mcp", deadline)) {
                    found[i] = fmt::format("http://127.0.0.1:{}/mcp", port);
                } else if (co_await answers_sse(port, "/sse", deadline)) {
                    found[i] = fmt::format("http://127.0.0.1:{}/sse", port);
                }
            },
            asio::detached);
    }
    // Probes still pending at the deadline are left unfinished, and their ports stay empty.
    io.run_until(deadline);
    return found;
}

json probed_server(const std::string& url) {
    std::string name = url.substr(std::string_view("http://").size());
    name = name.substr(0, name.find('/'));
    return {{"id", fmt::format("http_probe||{}", name)},
            {"name", name},
            {"type", "http"},
            {"url", url},
            {"cmd", nullptr},
            {"source", "http_probe"},
            {"source_label", "Running MCP"},
            {"config_path", nullptr},
            {"is_intercepted", false},
            {"original_url", nullptr},
            {"has_env_secrets", false},
            {"env_keys", json::array()}};
}

}  // namespace

std::vector<unsigned short> probe_port_list() {
    std::vector<unsigned short> ports;
    // "80,abc,8080x,70000,,3000" gives [80, 3000]: each item must be wholly decimal and within
    // 1–65535, or it is skipped.
    if (auto listed = common::get_env("CRVD_SCAN_PORTS")) {
        std::string_view rest = *listed;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            unsigned v = 0;
            auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
            if (ec == std::errc() && end == item.data() + item.size() && v > 0 && v <= 65535)
                ports.push_back(static_cast<unsigned short>(v));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        // When the variable is set, its list replaces the fixed ports entirely, even if no item is
        // valid.
        return ports;
    }
    return {std::begin(fixed_probe_ports), std::end(fixed_probe_ports)};
}

std::vector<unsigned short> ports_to_probe(const std::vector<unsigned short>& list, unsigned short ws_port,
                                           const std::set<unsigned short>& intercept_ports) {
    // A ws_port of 0 stands for the default port, which is then left out like any given one.
    const unsigned short serve = ws_port != 0 ? ws_port : sidecar_protocol::default_ws_port;
    std::vector<unsigned short> out;
    std::set<unsigned short> seen;
    for (auto p : list) {
        // The serve port, recorded intercept ports and repeats are dropped, with order kept:
        // [8080, 3000, 8080] with serve on 3000 gives [8080].
        if (p == serve || intercept_ports.count(p) || !seen.insert(p).second) continue;
        out.push_back(p);
    }
    return out;
}

std::set<unsigned short> recorded_intercept_ports(const fs::path& file) {
    std::set<unsigned short> ports;
    std::string why;
    auto text = read_file(file, why);
    // A missing or unreadable file, or one that is not a JSON array, gives an empty set.
    if (!text) return ports;
    json doc = corvid::json::parse_or_discarded(*text);
    if (!doc.is_array()) return ports;
    for (const auto& e : doc) {
        if (!e.is_object()) continue;
        auto p = e.value("proxy_port", json());
        // Only positive unsigned integers up to 65535 count; negative, fractional or string ports
        // are ignored.
        if (p.is_number_unsigned() && p.get<unsigned>() > 0 && p.get<unsigned>() <= 65535)
            ports.insert(static_cast<unsigned short>(p.get<unsigned>()));
    }
    return ports;
}

json scanned_server(const std::string& source, const std::optional<std::string>& config_path, const std::string& name,
                    const json& entry) {
    // An entry our stdio intercept rewrote shows the server's own command.
    const bool stdio_stash = member(entry, cc::command_stash_key) || member(entry, cc::args_stash_key);
    const json* command = member(entry, stdio_stash ? cc::command_stash_key : "command");
    const json* args = member(entry, stdio_stash ? cc::args_stash_key : "args");
    // Stashed env takes precedence over the entry's plain env.
    const json* env = member(entry, cc::env_stash_key) ? member(entry, cc::env_stash_key) : member(entry, "env");
    const std::string url = text_or_empty(member(entry, "url"));
    const std::string original = text_or_empty(member(entry, cc::url_stash_key));

    std::string type = "remote";
    json cmd = nullptr;
    // A non-empty string command makes the entry stdio even when it also has a URL; a URL alone
    // makes it http, and anything else stays remote.
    if (!text_or_empty(command).empty()) {
        type = "stdio";
        std::vector<std::string> words{command->get<std::string>()};
        if (args != nullptr && args->is_array())
            for (const auto& a : *args) words.push_back(a.is_string() ? a.get<std::string>() : a.dump());
        cmd = join_command_line(words);
    } else if (!url.empty()) {
        type = "http";
    }
    json env_keys = json::array();
    if (env != nullptr && env->is_object())
        for (const auto& [key, value] : env->items()) env_keys.push_back(key);
    // With no config path the id has an empty middle part, as in "source||name".
    return {{"id", fmt::format("{}|{}|{}", source, config_path.value_or(""), name)},
            {"name", name},
            {"type", type},
            {"url", type == "http" ? nullable(url) : json(nullptr)},
            {"cmd", cmd},
            {"source", source},
            {"source_label", cc::client_label_for(source)},
            {"config_path", config_path ? json(*config_path) : json(nullptr)},
            {"is_intercepted", !original.empty()},
            {"original_url", nullable(original)},
            {"has_env_secrets", !env_keys.empty()},
            {"env_keys", std::move(env_keys)}};
}

std::vector<json> scan_client_file(const std::string& source, const fs::path& file) {
    std::string why;
    // A missing file gives no servers and no log line; other failures below are logged and the
    // file is skipped.
    auto text = read_file(file, why);
    if (!text) {
        if (!why.empty()) common::log_line(fmt::format("scan: skipped {}: {}", file.string(), why));
        return {};
    }
    // Nesting depth is checked on the raw text before the strict parse is tried.
    if (corvid::json::nested_too_deep(*text)) {
        common::log_line(fmt::format("scan: skipped {}: {}", file.string(), corvid::json::too_deep_message));
        return {};
    }
    json document;
    try {
        document = json::parse(*text);  // strict, as the back end rewrites it
    } catch (const json::exception& e) {
        common::log_line(fmt::format("scan: skipped {}: not strict JSON ({})", file.string(), e.what()));
        return {};
    }
    return servers_of(source, file.string(), document);
}

json mcp_scan(const ScanOptions& options) {
    // The start time is taken first, so scan_ms includes config reading and probing.
    const auto started = Clock::now();
    std::vector<json> config, folders, http_list;

    add_file(config, "claude_desktop", cc::resolve_client_config("claude_desktop", std::nullopt));
    add_file(config, "claude_code", cc::resolve_client_config("claude_code", std::nullopt));
    // Without a profile directory, this second Claude Code file is not scanned.
    if (auto home = common::user_profile_dir()) {
        // Claude Code's user-scope servers (top level; not its per-project ones).
        add_file(config, "claude_code", cc::resolve_client_config("claude_code", (*home / ".claude.json").string()));
    }
    add_file(config, "cursor", cc::resolve_client_config("cursor", std::nullopt));
    add_file(config, "vscode", cc::resolve_client_config("vscode", std::nullopt));

    std::set<std::string> seen_folders;
    for (const auto& f : options.folders) {
        // Empty folder entries are skipped; the absolute path is the key for repeats, and the path
        // is kept as given when it cannot be made absolute.
        if (f.empty()) continue;
        std::error_code ec;
        fs::path dir = fs::absolute(f, ec);
        if (ec) dir = f;
        if (!seen_folders.insert(dir.string()).second) continue;
        // Each folder contributes up to three project files, each scanned like a client config.
        add_file(folders, "claude_code_project", dir / ".mcp.json");
        add_file(folders, "claude_code_project", dir / ".claude" / "settings.json");
        add_file(folders, "vscode_ws", dir / ".vscode" / "mcp.json");
    }

    if (options.http) {
        std::set<std::string> urls;
        for (const auto* list : {&config, &folders}) {
            for (const auto& s : *list) {
                // Only http records are listed; records of other types never reach the url lookup
                // below, so it always finds a string.
                if (s["type"] != "http") continue;
                json copy = s;
                // An intercepted server is listed at its original URL, so the real server is shown
                // rather than the intercept in front of it.
                if (s["original_url"].is_string()) copy["url"] = s["original_url"];
                if (urls.insert(copy["url"].get<std::string>()).second) http_list.push_back(std::move(copy));
            }
        }
        std::set<unsigned short> intercepts;
        // Ports where intercepts were recorded are left out of probing.
        if (auto dir = common::app_data_dir())
            intercepts = recorded_intercept_ports(*dir / cc::http_intercepts_file_name);
        for (const auto& url :
             probe_ports(ports_to_probe(options.probe_ports, options.ws_port, intercepts), options.probe_limit)) {
            // A probed URL already listed from a config file is not added again.
            if (!url.empty() && urls.insert(url).second) http_list.push_back(probed_server(url));
        }
    }

    // total counts all three lists, including probed servers.
    const auto total = config.size() + folders.size() + http_list.size();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return {{"ok", true},
            {"config_servers", std::move(config)},
            {"folder_servers", std::move(folders)},
            {"http_servers", std::move(http_list)},
            {"total", total},
            {"scan_ms", ms},
            {"error", nullptr}};
}

}  // namespace corvid::sidecar
