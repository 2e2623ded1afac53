#include "sidecar/sidecar_command.h"

#include <unistd.h>

#include "common/paths.h"

namespace corvid::sidecar {

namespace fs = std::filesystem;

Result<fs::path> sidecar_path() {
    fs::path dir = platform::executable_dir();
    if (dir.empty()) return make_error("could not determine the program's own folder");
    fs::path candidate = dir / "corvid-sidecar";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    return make_error("corvid-sidecar not found at " + candidate.string());
}

Result<platform::Command> sidecar_command() {
    auto path = sidecar_path();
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
    auto url = non_empty(settings.aggregator_url);
    if (!url) return relay;
    relay.args = {"--relay-url", *url};
    relay.api_key = non_empty(settings.aggregator_api_key);
    return relay;
}

}  // namespace corvid::sidecar
