// test-pipeline [--ws-port P] [--count N]: test traffic posted to serve.
#include <fmt/format.h>

#include "capture/record.h"
#include "common/http_client.h"
#include "common/random.h"
#include "common/sidecar_protocol.h"
#include "ids.h"
#include "store/trace_store.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

using json = nlohmann::json;

json test_pipeline(unsigned short port, std::uint32_t count) {
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, sidecar_protocol::route::inject);

    // A random session name per run keeps this run's records apart from earlier ones.
    const std::string session = "pipeline-" + common::random_hex(4);
    // Each record with a capture id, as a capture's: one that is posted twice is stored once.
    const std::string capture_run = new_capture_run();
    std::uint32_t posted = 0;
    const char* methods[] = {"tools/call", "tools/list", "resources/read", "prompts/get", "ping"};
    std::uint32_t injected = 0, pairs = 0;
    std::optional<std::string> error;
    auto post = [&](json record) -> bool {
        // posted counts requests and responses together and grows even when a post fails, so with
        // count 2 the ids run from capture_run:1 to capture_run:4.
        record[capture_id_key] = fmt::format("{}:{}", capture_run, ++posted);
        auto reply =
            common::http_send(common::json_post(url, json{{"data", record}}.dump(), std::chrono::milliseconds(5000)));
        if (!reply.replied()) {
            // An unreachable serve always overwrites the error, so the loop's "cannot reach"
            // checks see it even after an earlier refusal.
            error = fmt::format("cannot reach the sidecar on port {}: {}", port, reply.error);
            return false;
        }
        if (!reply.success()) {
            // Only the first refusal is kept as the error; later ones still make post return
            // false.
            if (!error) error = fmt::format("the sidecar on port {} refused a record: HTTP {}", port, reply.status);
            return false;
        }
        ++injected;
        return true;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        // Methods cycle every five records: i = 7 gives "resources/read".
        const char* method = methods[i % 5];
        const double t = unix_now();
        // Built from JSON-RPC text by the same code as captured traffic.
        const CaptureTags tags{session, "test-pipeline", ""};
        json request = {{"jsonrpc", "2.0"},
                        {"id", i + 1},
                        {"method", method},
                        {"params", {{"name", fmt::format("pipeline_{}", i)}, {"arguments", json::object()}}}};
        json answer = {
            {"jsonrpc", "2.0"},
            {"id", i + 1},
            {"result", {{"content", json::array({json{{"type", "text"}, {"text", fmt::format("ok_{}", i)}}})}}}};
        auto reqs = records_from_message(request.dump(), client_to_server, "stdio", tags, t);
        // The answer's time is 1 to 7 ms after the request: i = 3 gives t + 0.004.
        auto resps = records_from_message(answer.dump(), server_to_client, "stdio", tags, t + 0.001 * (1 + i % 7));
        json req = reqs.at(0), resp = resps.at(0);
        // Demo traffic, not a capture: no raw envelope to check.
        req.erase(raw_key);
        resp.erase(raw_key);
        bool a = post(req);
        // If the first request cannot reach serve, its answer is not tried either.
        if (!a && injected == 0 && error && error->rfind("cannot reach", 0) == 0) break;
        bool b = post(resp);
        if (a && b) ++pairs;
        // An unreachable serve ends the run; refusals do not, so the later pairs are still posted
        // and counted.
        if (error && error->rfind("cannot reach", 0) == 0) break;
    }
    // ok needs no error and all 2 × count records stored; count 0 gives ok true with nothing
    // injected.
    return {{"ok", !error && injected == 2 * count},
            {"injected", injected},
            {"pairs", pairs},
            {"error", error ? json(*error) : json(nullptr)}};
}

int test_pipeline_verb(const Args& args) {
    auto flags = parse_flags(args, {{"ws-port"}, {"count"}});
    if (!flags) return fail_one_shot({"injected", "pairs"}, "test-pipeline: " + flags.error());
    auto port =
        parse_port("ws-port", flags->get("ws-port").value_or(std::to_string(sidecar_protocol::default_ws_port)));
    if (!port) return fail_one_shot({"injected", "pairs"}, "test-pipeline: " + port.error());
    // --count defaults to 5 and must be a whole unsigned number with no trailing text.
    auto count = parse_u32(flags->get("count").value_or("5"));
    if (!count) return fail_one_shot({"injected", "pairs"}, "test-pipeline: --count must be a whole number");
    return answer(test_pipeline(*port, *count));
}

}  // namespace corvid::sidecar
