/*
 * Offers three one-shot commands, each answering with a JSON object rather than running a service.
 * get_traces reads the newest records of the trace store, get_sidecar_path resolves the running
 * executable, and test_pipeline posts synthetic JSON-RPC request/response pairs to the /inject
 * endpoint of a running serve sidecar. Failures are mostly reported as "ok": false with an "error"
 * text. test_pipeline builds its records with records_from_message, the same code used for
 * captured traffic, so the posted records have the shape that capture produces.
 */
#include "one_shot.h"

#include "capture.h"

#include <fmt/format.h>

#include <random>

#include "common/http_client.h"
#include "trace_store.h"

namespace corvid::sidecar {

using json = nlohmann::json;

json get_traces(const std::filesystem::path& db, std::uint32_t limit) {
    std::error_code ec;
    // The error_code form of exists() reports an unreadable path through ec instead of throwing,
    // so a permission problem can be told apart from a file that is simply not there.
    if (!std::filesystem::exists(db, ec)) {
        if (ec) return {{"ok", false}, {"traces", nullptr}, {"count", nullptr}, {"error", fmt::format("cannot read {}: {}", db.string(), ec.message())}};
        // A store that does not exist yet is not an error. It reads as zero traces, and since
        // nothing is opened, no file is created.
        return {{"ok", true}, {"traces", json::array()}, {"count", 0}, {"error", nullptr}};
    }
    // The store is opened read-only, so reading traces cannot change it.
    auto store = TraceStore::open(db, TraceStore::Mode::ReadOnly);
    if (!store) return {{"ok", false}, {"traces", nullptr}, {"count", nullptr}, {"error", store.error()}};
    auto rows = (*store)->recent(limit);
    if (!rows) {
        return {{"ok", false}, {"traces", nullptr}, {"count", nullptr},
                {"error", fmt::format("cannot read the trace store {}: {}", db.string(), rows.error())}};
    }
    json traces = json::array();
    // Rows are moved into the array, and "count" is taken from the array's size afterwards, so it
    // always matches what is returned.
    for (auto& r : *rows) traces.push_back(std::move(r));
    auto n = traces.size();
    return {{"ok", true}, {"traces", std::move(traces)}, {"count", n}, {"error", nullptr}};
}

json get_sidecar_path() {
    std::error_code ec;
    // /proc/self/exe is a Linux symlink to the running binary, so this gives its real path without
    // relying on argv[0].
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {{"path", nullptr}, {"ok", false}, {"error", fmt::format("cannot resolve /proc/self/exe: {}", ec.message())}};
    // On success only "path" is present; unlike the failure case, there is no "ok" or "error" key.
    return {{"path", p.string()}};
}

json test_pipeline(unsigned short port, std::uint32_t count) {
    const std::string url = fmt::format("http://127.0.0.1:{}/inject", port);

    std::random_device rd;
    // The session id comes from one 32-bit draw, written as eight hex digits: a draw of 48879
    // gives "pipeline-0000beef". Each run therefore lands in a session of its own.
    const std::string session = fmt::format("pipeline-{:08x}", rd());
    // Requests cycle through these five methods by index: i = 7 picks methods[2],
    // "resources/read".
    const char* methods[] = {"tools/call", "tools/list", "resources/read", "prompts/get", "ping"};
    std::uint32_t injected = 0, pairs = 0;
    std::optional<std::string> error;
    // Posts one record in the single-record form {"data": record} with a 5-second timeout. It
    // counts a success in `injected`. A transport failure always overwrites `error`, while an HTTP
    // refusal is kept only if no error was recorded before.
    auto post = [&](const json& record) -> bool {
        auto reply = platform::http_send(platform::json_post(url, json{{"data", record}}.dump(), std::chrono::milliseconds(5000)));
        if (!reply.replied()) {
            error = fmt::format("cannot reach the sidecar on port {}: {}", port, reply.error);
            return false;
        }
        if (!reply.success()) {
            // Because only the first refusal is kept, a later "cannot reach" message can still
            // replace it, and the loop's prefix test below relies on that.
            if (!error) error = fmt::format("the sidecar on port {} refused a record: HTTP {}", port, reply.status);
            return false;
        }
        ++injected;
        return true;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* method = methods[i % 5];
        // The request and its answer share this time base; the answer is stamped 1 to 7 ms later,
        // for example i = 9 gives 9 % 7 = 2, so t + 0.003.
        const double t = unix_now();
        // Built from JSON-RPC text by the same code as captured traffic.
        const CaptureTags tags{session, "test-pipeline", ""};
        json request = {{"jsonrpc", "2.0"}, {"id", i + 1}, {"method", method},
                        {"params", {{"name", fmt::format("pipeline_{}", i)}, {"arguments", json::object()}}}};
        json answer = {{"jsonrpc", "2.0"}, {"id", i + 1},
                       {"result", {{"content", json::array({json{{"type", "text"}, {"text", fmt::format("ok_{}", i)}}})}}}};
        // Only the first record of each conversion is posted.
        auto reqs = records_from_message(request.dump(), client_to_server, "stdio", tags, t);
        auto resps = records_from_message(answer.dump(), server_to_client, "stdio", tags, t + 0.001 * (1 + i % 7));
        json req = reqs.at(0), resp = resps.at(0);
        bool a = post(req);
        // If the very first post cannot connect, nothing has been injected and the answer is not
        // posted either, since it would fail the same way.
        if (!a && injected == 0 && error && error->rfind("cannot reach", 0) == 0) break;
        bool b = post(resp);
        // A pair counts only when both halves were accepted.
        if (a && b) ++pairs;
        // A connection failure ends the run, but an HTTP refusal does not: later records are still
        // tried.
        if (error && error->rfind("cannot reach", 0) == 0) break;
    }
    // Success needs every record accepted and no error: count = 3 needs injected == 6. A count of
    // 0 posts nothing and reports ok.
    return {{"ok", !error && injected == 2 * count}, {"injected", injected}, {"pairs", pairs}, {"error", error ? json(*error) : json(nullptr)}};
}

}  // namespace corvid::sidecar
