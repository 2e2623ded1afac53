/*
 * Builds command lines for the sidecar executable. It finds the executable beside the program's
 * own, assembles the serve arguments with a default database path, and moves URLs that carry user
 * information or a query into the environment so that only a stripped form shows on the command
 * line. relay_options picks the relay flag and key from the settings, and add_relay_options feeds
 * them through add_url_flag.
 */
#include "sidecar/sidecar_command.h"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/paths.h"

namespace corvid::supervisor {

namespace fs = std::filesystem;

Result<fs::path> sidecar_path() {
    fs::path dir = common::executable_dir();
    if (dir.empty()) return make_error("could not determine the program's own folder");
    fs::path candidate = dir / "corvid-sidecar";
    // access with X_OK needs the file to exist and be executable by this process; a file that is
    // present but not executable gives the same error as a missing one.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    return make_error("corvid-sidecar not found at " + candidate.string());
}

Result<common::Command> sidecar_command() {
    auto path = sidecar_path();
    if (!path) return make_error(path.error());
    common::Command command;
    command.program = path->string();
    return command;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> serve_db_path(const std::optional<std::string>& db_path) {
    // An empty db_path setting falls through to the default, as if it were unset.
    if (auto set = non_empty(db_path)) return set;
    auto dir = common::app_data_dir();
    if (!dir) return std::nullopt;
    return (*dir / sidecar_protocol::default_db_file_name).string();
}

std::vector<std::string> serve_arguments(std::uint16_t ws_port, const std::optional<std::string>& db_path) {
    std::vector<std::string> args{"serve", "--ws-port", std::to_string(ws_port)};
    if (auto db = serve_db_path(db_path)) {
        args.emplace_back("--db");
        args.push_back(*db);
    }
    return args;
}

RelayOptions relay_options(const SidecarSettings& settings) {
    RelayOptions relay;
    // With no aggregator URL the API key is dropped as well, so a key never travels without the
    // relay flag.
    auto url = non_empty(settings.aggregator_url);
    if (!url) return relay;
    relay.args = {"--relay-url", *url};
    relay.api_key = non_empty(settings.aggregator_api_key);
    return relay;
}

}  // namespace corvid::supervisor

namespace corvid::supervisor {

void add_url_flag(common::Command& command, std::string_view flag, std::string_view env_name, std::string_view url) {
    command.args.emplace_back(flag);
    auto parsed = boost::urls::parse_uri_reference(url);
    // A URL that fails to parse, or has neither user information nor a query, goes on the line
    // unchanged with nothing in the environment; a fragment alone does not count.
    if (!parsed || (!parsed->has_userinfo() && !parsed->has_query())) {
        command.args.emplace_back(url);
        return;
    }
    boost::urls::url shown(*parsed);
    shown.remove_userinfo();
    shown.remove_query();
    command.args.emplace_back(shown.buffer());
    command.env.emplace_back(env_name, url);
}

void add_relay_options(common::Command& command, const SidecarSettings& settings) {
    RelayOptions relay = relay_options(settings);
    // Two args means relay_options found a URL: args[0] is the flag and args[1] the URL.
    if (relay.args.size() == 2) add_url_flag(command, relay.args[0], sidecar_protocol::relay_url_env, relay.args[1]);
    if (relay.api_key) command.env.emplace_back(sidecar_protocol::relay_api_key_env, *relay.api_key);
}

}  // namespace corvid::supervisor
