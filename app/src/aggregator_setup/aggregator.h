#pragma once

// The team aggregator and its Postgres database, run on this machine by
// docker compose. The compose file in the aggregator folder is the
// deployment's only record: nothing is kept between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aggregator_setup/deploy_config.h"
#include "common/result.h"

namespace corvid::aggregator_setup {

namespace fs = std::filesystem;

struct DeployResult {
    std::string log;      // what "compose up -d" printed
    std::string api_key;  // the key the aggregator was given
};

struct DockerStatus {
    bool installed = false;
    bool running = false;
    std::string version;  // the server's, trimmed; "" unless running

    bool operator==(const DockerStatus&) const = default;
};

// Both in their fields' order.
nlohmann::ordered_json to_json(const DeployResult& r);
nlohmann::ordered_json to_json(const DockerStatus& s);

// The image of the aggregator server when the deployment names none.
std::string_view default_image();

// <application data>/aggregator, created (0700) when missing.
Result<fs::path> aggregator_dir();

struct DockerOutcome {
    bool success = false;  // exited with code 0
    std::string output;    // standard output, then standard error
};

// Runs "docker" with exactly these arguments, in `cwd` when given. Fails
// only when docker cannot be started: "failed to run docker: {}".
Result<DockerOutcome> run_docker(const std::vector<std::string>& args,
                                 const std::optional<fs::path>& cwd = std::nullopt);

// The value of the first line of `text` that, trimmed, begins with
// `key` followed by ": "; trimmed and without every double quote at its
// start and end. Case-sensitive.
std::optional<std::string> compose_env_value(std::string_view text, std::string_view key);

// The compose file's text for these values, inserted as they stand.
std::string compose_file(std::string_view pg_password, std::string_view image, std::uint16_t port,
                         std::string_view api_key);

Result<DeployResult> aggregator_deploy(const DeployConfig& config);
Result<void> aggregator_down();
bool aggregator_compose_running();
DockerStatus aggregator_docker_status();
// GET {url without its trailing slashes}/health within 5 s; true for a 2xx
// reply. Only http and https addresses are asked.
bool aggregator_health(std::string_view url);

// 0 for "192.168.", 1 for "10.", 3 for "172.", 2 for any other.
int lan_ip_rank(std::string_view address);
// The query's lines, trimmed, empty ones dropped, stably sorted by rank.
std::vector<std::string> lan_ips_from_output(std::string_view output);
std::vector<std::string> aggregator_lan_ips();

}  // namespace corvid::aggregator_setup
