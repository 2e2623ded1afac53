/*
 * Helpers shared by the verbs. answer prints one compact JSON line and turns its `ok` into the
 * exit code, and fail_one_shot builds a failed record and sends it through answer. parse_u32 and
 * store_path read flag values, and reporting_flags with reporting_options turn the capture verbs'
 * flags and environment into the FanoutOptions the sinks use.
 */
#include "verbs/verb_support.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/env.h"
#include "common/sidecar_protocol.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

using json = nlohmann::json;

int answer(const json& out) {
    // The replace handler puts a substitute character in place of invalid UTF-8 instead of
    // throwing, and indent -1 keeps the answer on one line.
    std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    auto ok = out.find("ok");
    // A missing `ok` counts as success; an `ok` that is not a boolean gives 1.
    return (ok == out.end() || (ok->is_boolean() && ok->get<bool>())) ? 0 : 1;
}

int fail_one_shot(std::initializer_list<const char*> members, const std::string& error) {
    common::log_line(error);
    json out = {{"ok", false}};
    // Members are set to null before `error` is written, so a member named "error" still ends up
    // holding the message.
    for (const char* m : members) out[m] = nullptr;
    out["error"] = error;
    return answer(out);
}

std::optional<std::uint32_t> parse_u32(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be consumed: "12a" and "" fail, and so does anything above 4294967295.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

Result<std::filesystem::path> store_path(const Flags& flags) {
    if (auto db = flags.get("db")) return std::filesystem::path(*db);
    return default_db_path();
}

const std::vector<FlagSpec>& reporting_flags() {
    static const std::vector<FlagSpec> flags = {{"ws-inject"}, {"ws-port"},       {"server-name"}, {"client"},
                                                {"relay-url"}, {"relay-api-key"}, {"db"}};
    return flags;
}

std::optional<FanoutOptions> reporting_options(const char* verb, const Flags& flags,
                                               std::optional<std::string> inject) {
    FanoutOptions r;
    if (inject) {
        auto port = parse_port("ws-inject", inject);
        if (!port) {
            common::log_line(fmt::format("{}: {}", verb, port.error()));
            return std::nullopt;
        }
        r.inject_port = *port;
    }
    if (auto db = flags.get("db")) r.db_path = *db;
    // As with --upstream: the whole URL, credentials and all, when given.
    r.relay_url = flags.get("relay-url");
    // The environment's URL replaces the flag's value only when --relay-url is given; the variable
    // alone does not turn the relay on.
    if (auto whole = common::get_env(sidecar_protocol::relay_url_env); r.relay_url && whole && !whole->empty()) {
        r.relay_url = *whole;
    }
    // The key comes from the flag, else from the environment, else it is empty.
    r.relay_api_key =
        flags.get("relay-api-key").value_or(common::get_env(sidecar_protocol::relay_api_key_env).value_or(""));
    r.capture_secret = common::get_env(sidecar_protocol::capture_secret_env).value_or("");
    return r;
}

}  // namespace corvid::sidecar
