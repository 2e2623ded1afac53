#include "sidecar/sidecar_command.h"

#include "platform/paths.h"

namespace corvid::sidecar {

Result<platform::Command> sidecar_command() {
    auto path = platform::sidecar_path();
    if (!path) return make_error(path.error());
    platform::Command command;
    command.program = path->string();
    return command;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> serve_db_path(const std::optional<std::string>& db_path) {
    if (auto set = non_empty(db_path)) return set;
    auto dir = platform::app_data_dir();
    if (!dir) return std::nullopt;
    return (*dir / trace_db_file_name).string();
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
    auto url = non_empty(settings.aggregator_url);
    if (!url) return relay;
    relay.args = {"--relay-url", *url};
    relay.api_key = non_empty(settings.aggregator_api_key);
    return relay;
}

}  // namespace corvid::sidecar
