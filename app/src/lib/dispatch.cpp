#include "lib/dispatch.h"

#include <fmt/format.h>

#include "common/json_reader.h"
#include "lib/run_time.h"

namespace corvid::lib {
namespace {

using T = ArgType;
constexpr Runs S = Runs::inline_on_loop;
constexpr Runs A = Runs::spawned;

ArgSpec req(std::string_view key, ArgType type) { return ArgSpec{key, type, false}; }
ArgSpec opt(std::string_view key, ArgType type) { return ArgSpec{key, type, true}; }

std::vector<CommandRow> make_table() {
    return {
        {"get_settings", S, {}},
        {"set_settings", S, {req("settings", T::settings)}},
        {"restart_app", S, {}},
        {"aggregator_docker_status", A, {}},
        {"aggregator_deploy", A, {req("config", T::deploy_config)}},
        {"aggregator_down", A, {}},
        {"aggregator_compose_running", A, {}},
        {"aggregator_health", A, {req("url", T::text)}},
        {"aggregator_lan_ips", A, {}},
        {"get_sidecar_auth", S, {}},
        {"replay_trace", A, {req("traceId", T::i64)}},
        {"export_trace", A, {req("payload", T::text), req("format", T::export_format), opt("defaultName", T::text)}},
        {"import_trace", A, {}},
        {"delete_session", A, {req("sessionId", T::text)}},
        {"list_db_sessions", A, {}},
        {"session_results", A, {req("sessionId", T::text)}},
        {"check_conformance", A, {req("sessionId", T::text)}},
        {"check_for_updates", A, {}},
        {"download_and_install_update", A, {}},
        {"start_http_proxy", S, {req("upstream", T::text), req("port", T::u16)}},
        {"stop_proxy", S, {}},
        {"get_proxy_status", S, {}},
        {"mcp_scan", A, {opt("noHttp", T::boolean), opt("folders", T::text_list), opt("wsPort", T::u16)}},
        {"mcp_discover",
         A,
         {opt("cmd", T::text), opt("url", T::text), opt("apiKey", T::text), opt("wsPort", T::u16)}},
        {"mcp_call_tool",
         A,
         {opt("cmd", T::text), opt("url", T::text), req("toolName", T::text), req("arguments", T::json_value),
          opt("wsPort", T::u16), opt("apiKey", T::text)}},
        {"test_pipeline", A, {opt("wsPort", T::u16), opt("count", T::u32)}},
        {"intercept_start",
         A,
         {req("serverName", T::text), req("originalCmd", T::text), opt("wsPort", T::u16), opt("dbPath", T::text),
          opt("relayUrl", T::text), opt("relayApiKey", T::text)}},
        {"intercept_stop", A, {req("serverName", T::text)}},
        {"get_recent_traces", A, {opt("limit", T::u32), opt("dbPath", T::text)}},
        {"http_intercept_start",
         S,
         {req("serverName", T::text), req("url", T::text), req("source", T::text), req("wsPort", T::u16),
          opt("configPath", T::text)}},
        {"http_intercept_stop", S, {req("key", T::text)}},
        {"list_http_intercepts", S, {}},
        {"oauth_configure", A, {req("config", T::json_value)}},
        {"oauth_get_status", A, {}},
        {"oauth_clear", A, {}},
        {"oauth_refresh", A, {}},
        {"oauth_open_browser", S, {req("url", T::text)}},
    };
}

ArgValue read_one(json::Reader& r, ArgType type) {
    switch (type) {
        case T::text: return json::read_string(r);
        case T::u16: return json::read_u16(r);
        case T::u32: return json::read_u32(r);
        case T::i64: return json::read_i64(r);
        case T::boolean: return r.read_bool();
        case T::text_list: return json::read_string_list(r);
        case T::json_value: return r.read_any();
        case T::settings: return commands::read_settings(r);
        case T::deploy_config: return aggregator_setup::read_deploy_config(r);
        case T::export_format:
            return static_cast<commands::ExportFormat>(r.read_unit_variant(commands::export_format_names));
    }
    return std::monostate{};
}

// Answers one call once. A call that goes out of scope unanswered (a body
// that lost it, a task that never ran) is answered with an error rather
// than left pending.
class Reply {
public:
    Reply(std::shared_ptr<Responder> responder, std::string_view name)
        : responder_(std::move(responder)), name_(name) {}
    ~Reply() {
        if (!done_ && responder_) responder_->reject(fmt::format("command {} ended without an answer", name_));
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void answer(const BodyResult& result) {
        if (done_ || !responder_) return;
        done_ = true;
        if (result)
            responder_->resolve(*result);
        else
            responder_->reject(result.error());
    }
    void reject(std::string error) { answer(make_error(std::move(error))); }

private:
    std::shared_ptr<Responder> responder_;
    std::string name_;
    bool done_ = false;
};

void run_call(const CommandRow& row, const Body& body, const IpcPayload& payload, Reply& reply) {
    try {
        auto args = read_args(row, payload);
        if (!args) {
            reply.reject(args.error());
            return;
        }
        reply.answer(body(*args));
    } catch (const std::exception& e) {
        reply.reject(e.what());
    } catch (...) {
        reply.reject(fmt::format("command {} failed", row.name));
    }
}

}  // namespace

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = make_table();
    return table;
}

std::optional<std::size_t> find_command(std::string_view name) {
    const auto& table = command_table();
    for (std::size_t k = 0; k < table.size(); ++k)
        if (table[k].name == name) return k;
    return std::nullopt;
}

Result<Args> read_args(const CommandRow& row, const IpcPayload& payload) {
    std::vector<ArgValue> values;
    values.reserve(row.args.size());
    for (const auto& spec : row.args) {
        auto fail = [&](const std::string& detail) -> Result<Args> {
            return make_error(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, row.name, detail));
        };
        if (std::holds_alternative<RawBytes>(payload)) {
            return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    row.name, spec.key));
        }
        const auto& body = std::get<nlohmann::json>(payload);
        const nlohmann::json* member = nullptr;
        if (body.is_object()) {
            auto it = body.find(std::string(spec.key));
            if (it != body.end()) member = &*it;
        }
        if (!member) {
            if (!spec.optional) return fail(fmt::format("command {} missing required key {}", row.name, spec.key));
            values.emplace_back(std::monostate{});
            continue;
        }
        if (member->is_null() && spec.optional) {
            values.emplace_back(std::monostate{});
            continue;
        }
        auto value = json::read_value<ArgValue>(*member, [&](json::Reader& r) { return read_one(r, spec.type); });
        if (!value) return fail(value.error());
        values.push_back(std::move(value).value());
    }
    return Args(std::move(values));
}

BodyResult into_ipc_result(const Result<void>& outcome) {
    if (!outcome) return make_error(outcome.error());
    return nlohmann::ordered_json(nullptr);
}

CommandBodies::CommandBodies() {
    for (const auto& row : command_table()) {
        std::string text = fmt::format("{} is not available in this build", row.name);
        bodies_.push_back([text](const Args&) -> BodyResult { return make_error(text); });
    }
}

bool CommandBodies::plug(std::string_view name, Body body) {
    auto row = find_command(name);
    if (!row) return false;
    bodies_[*row] = std::move(body);
    return true;
}

CommandBodies builtin_bodies() {
    CommandBodies bodies;
    bodies.plug("get_settings", [](const Args&) { return commands::get_settings(); });
    bodies.plug("set_settings", [](const Args& args) {
        return into_ipc_result(commands::set_settings(args.get<commands::Settings>(0)));
    });
    return bodies;
}

bool dispatch_command(const CommandBodies& bodies, EventLoop& loop, const std::string& name, IpcPayload payload,
                      std::shared_ptr<Responder> responder) {
    auto index = find_command(name);
    if (!index) return false;
    const CommandRow& row = command_table()[*index];
    const Body& body = bodies.body(*index);

    if (row.runs == Runs::inline_on_loop) {
        if (loop.is_loop_thread()) {
            Reply reply(std::move(responder), row.name);
            run_call(row, body, payload, reply);
        } else {
            // Called from elsewhere: the row still runs on the loop thread.
            auto reply = std::make_shared<Reply>(std::move(responder), row.name);
            loop.post([&row, body, payload = std::move(payload), reply] { run_call(row, body, payload, *reply); });
        }
        return true;
    }

    auto reply = std::make_shared<Reply>(std::move(responder), row.name);
    spawn_task([&row, body, payload = std::move(payload), reply] { run_call(row, body, payload, *reply); });
    return true;
}

CommandHandler make_command_handler(std::shared_ptr<const CommandBodies> bodies, EventLoop& loop) {
    return [bodies = std::move(bodies), &loop](const std::string& name, IpcPayload payload,
                                               std::shared_ptr<Responder> responder) {
        return dispatch_command(*bodies, loop, name, std::move(payload), std::move(responder));
    };
}

}  // namespace corvid::lib
