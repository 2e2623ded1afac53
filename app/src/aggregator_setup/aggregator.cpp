#include "aggregator_setup/aggregator.h"

#include <algorithm>
#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/client_config.h"
#include "common/http_client.h"
#include "common/net_addresses.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"

#ifndef CORVID_AGGREGATOR_IMAGE
#error "CORVID_AGGREGATOR_IMAGE is set by the build"
#endif

namespace corvid::aggregator_setup {
namespace {

using common::trim_white_space;

constexpr std::string_view compose_name = "docker-compose.yml";

// Each line of the text, split at LF, without a CR that ends it.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
}

// The whole earlier compose file when it reads as UTF-8 text; anything else
// (missing, unreadable, a folder, a FIFO, one over the bound) counts as no
// file.
std::optional<std::string> read_earlier_file(const fs::path& path) {
    auto text = client_config::read_config_text(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The values that stand between the compose file's double quotes (and in
// DATABASE_URL's user part) and the image reference are checked before
// anything is written, so that none can add lines to the file.
std::optional<std::string> refused_value(std::string_view api_key, std::string_view pg_password,
                                         const std::optional<std::string>& image) {
    static const std::regex secret("[A-Za-z0-9._~-]{0,128}");
    static const std::regex image_ref("[A-Za-z0-9][A-Za-z0-9._/:@-]{0,255}");
    const auto bad_secret = [](std::string_view field) {
        return fmt::format("invalid {}: only letters, digits and . _ ~ - are allowed", field);
    };
    if (!std::regex_match(api_key.begin(), api_key.end(), secret)) return bad_secret("api_key");
    if (!std::regex_match(pg_password.begin(), pg_password.end(), secret)) return bad_secret("pg_password");
    if (image && !image->empty() && !std::regex_match(*image, image_ref)) return "invalid image reference";
    return std::nullopt;
}

Result<DockerOutcome> run_compose(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "compose");
    return run_docker(args, dir);
}

// Where the aggregator folder is, made or not.
Result<fs::path> aggregator_dir_path() {
    auto base = common::app_data_dir();
    if (!base) return make_error(base.error());
    return *base / "aggregator";
}

bool starts_http_or_https(std::string_view url) {
    const auto scheme_is = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), url.begin(), [](char p, char c) {
                   return p == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
               });
    };
    return scheme_is("http://") || scheme_is("https://");
}

}  // namespace

nlohmann::ordered_json to_json(const DeployResult& r) {
    nlohmann::ordered_json j;
    j["log"] = r.log;
    j["api_key"] = r.api_key;
    return j;
}

nlohmann::ordered_json to_json(const DockerStatus& s) {
    nlohmann::ordered_json j;
    j["installed"] = s.installed;
    j["running"] = s.running;
    j["version"] = s.version;
    return j;
}

std::string_view default_image() { return CORVID_AGGREGATOR_IMAGE; }

Result<fs::path> aggregator_dir() {
    auto dir = aggregator_dir_path();
    if (!dir) return dir;
    if (auto made = common::create_private_dirs(*dir); !made) return make_error(made.error());
    return dir;
}

Result<DockerOutcome> run_docker(const std::vector<std::string>& args, const std::optional<fs::path>& cwd) {
    auto ran = common::run_to_completion(common::Command{"docker", args, {}, cwd});
    if (!ran) return make_error(fmt::format("failed to run docker: {}", ran.error()));
    DockerOutcome outcome;
    outcome.success = ran->code == 0;
    outcome.output = common::utf8_lossy(ran->stdout_bytes) + common::utf8_lossy(ran->stderr_bytes);
    return outcome;
}

std::optional<std::string> compose_env_value(std::string_view text, std::string_view key) {
    const std::string prefix = std::string(key) + ": ";
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        if (found) return;
        line = trim_white_space(line);
        if (!line.starts_with(prefix)) return;
        std::string_view value = trim_white_space(line.substr(prefix.size()));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        found = std::string(value);
    });
    return found;
}

std::string compose_file(std::string_view pg_password, std::string_view image, std::uint16_t port,
                         std::string_view api_key) {
    return fmt::format(
        "services:\n"
        "  postgres:\n"
        "    image: postgres:16-alpine\n"
        "    environment:\n"
        "      POSTGRES_USER: mcp\n"
        "      POSTGRES_PASSWORD: \"{pw}\"\n"
        "      POSTGRES_DB: corvid\n"
        "    volumes:\n"
        "      - crvd_pgdata:/var/lib/postgresql/data\n"
        "    healthcheck:\n"
        "      test: [\"CMD-SHELL\", \"pg_isready -U mcp -d corvid\"]\n"
        "      interval: 5s\n"
        "      timeout: 3s\n"
        "      retries: 10\n"
        "  aggregator:\n"
        "    image: {image}\n"
        "    environment:\n"
        "      DATABASE_URL: \"postgresql://mcp:{pw}@postgres:5432/corvid\"\n"
        "      HOST: \"0.0.0.0\"\n"
        "      PORT: \"{port}\"\n"
        "      MCP_API_KEY: \"{key}\"\n"
        "    ports:\n"
        "      - \"{port}:{port}\"\n"
        "    depends_on:\n"
        "      postgres:\n"
        "        condition: service_healthy\n"
        "volumes:\n"
        "  crvd_pgdata:\n",
        fmt::arg("pw", pg_password), fmt::arg("image", image), fmt::arg("port", port), fmt::arg("key", api_key));
}

Result<DeployResult> aggregator_deploy(const DeployConfig& config) {
    auto dir = aggregator_dir_path();
    if (!dir) return make_error(dir.error());
    const fs::path path = *dir / compose_name;

    // An earlier deployment's password and key win, even when empty: the
    // database volume keeps the password it was made with.
    std::string pg_password = config.pg_password;
    std::string api_key = config.api_key;
    if (auto earlier = read_earlier_file(path)) {
        if (auto pw = compose_env_value(*earlier, "POSTGRES_PASSWORD")) pg_password = std::move(*pw);
        if (auto key = compose_env_value(*earlier, "MCP_API_KEY")) api_key = std::move(*key);
    }
    if (auto refused = refused_value(api_key, pg_password, config.image)) return make_error(std::move(*refused));
    if (auto made = common::create_private_dirs(*dir); !made) return make_error(made.error());

    const std::string image = config.image ? *config.image : std::string(default_image());
    common::AtomicWriteOptions options;
    options.mode = 0600;  // it holds the database password and the API key
    if (auto written = common::atomic_write(path, compose_file(pg_password, image, config.port, api_key), options);
        !written)
        return make_error(written.error());

    auto up = run_compose(*dir, {"up", "-d"});
    if (!up) return make_error(up.error());
    if (!up->success) {
        (void)run_compose(*dir, {"down"});
        return make_error("docker compose up failed:\n" + up->output);
    }
    return DeployResult{std::move(up->output), std::move(api_key)};
}

Result<void> aggregator_down() {
    auto dir = aggregator_dir();
    if (!dir) return make_error(dir.error());
    auto down = run_compose(*dir, {"down"});
    if (!down) return make_error(down.error());
    if (!down->success) return make_error("docker compose down failed:\n" + down->output);
    return {};
}

bool aggregator_compose_running() {
    auto dir = aggregator_dir();
    if (!dir) return false;
    auto ps = run_compose(*dir, {"ps", "-q"});
    return ps && ps->success && !trim_white_space(ps->output).empty();
}

DockerStatus aggregator_docker_status() {
    auto version = run_docker({"version", "--format", "{{.Server.Version}}"});
    if (!version) return {};
    if (version->success) return {true, true, std::string(trim_white_space(version->output))};
    auto client = run_docker({"--version"});
    return {client && client->success, false, ""};
}

bool aggregator_health(std::string_view url) {
    if (!starts_http_or_https(url)) return false;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    common::HttpRequest request;
    request.url = fmt::format("{}/health", url);
    request.timeout = std::chrono::seconds(5);
    return common::http_send(request).success();
}

int lan_ip_rank(std::string_view address) {
    if (address.starts_with("192.168.")) return 0;
    if (address.starts_with("10.")) return 1;
    if (address.starts_with("172.")) return 3;
    return 2;
}

std::vector<std::string> lan_ips_from_output(std::string_view output) {
    const std::string text = common::utf8_lossy(output);
    std::vector<std::string> addresses;
    for_each_line(text, [&](std::string_view line) {
        line = trim_white_space(line);
        if (!line.empty()) addresses.emplace_back(line);
    });
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const std::string& a, const std::string& b) { return lan_ip_rank(a) < lan_ip_rank(b); });
    return addresses;
}

std::vector<std::string> aggregator_lan_ips() {
    auto listed = common::ipv4_addresses();
    if (!listed) return {};
    return lan_ips_from_output(*listed);
}

}  // namespace corvid::aggregator_setup
