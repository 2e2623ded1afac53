#include "aggregator_setup/aggregator_commands.h"

#include <string>

#include "aggregator_setup/aggregator.h"
#include "aggregator_setup/deploy_config.h"

namespace corvid::aggregator_setup {

using registry::BodyResult;

void register_aggregator_setup(registry::CommandRegistry& registry) {
    registry.add("aggregator_docker_status", {}, []() -> BodyResult { return to_json(aggregator_docker_status()); });
    registry.add("aggregator_deploy", {"config"}, [](DeployConfig config) -> BodyResult {
        auto deployed = aggregator_deploy(config);
        if (!deployed) return make_error(deployed.error());
        return to_json(*deployed);
    });
    registry.add("aggregator_down", {}, [] { return aggregator_down(); });
    registry.add("aggregator_compose_running", {},
                 []() -> BodyResult { return nlohmann::ordered_json(aggregator_compose_running()); });
    registry.add("aggregator_health", {"url"},
                 [](std::string url) -> BodyResult { return nlohmann::ordered_json(aggregator_health(url)); });
    registry.add("aggregator_lan_ips", {}, []() -> BodyResult { return nlohmann::ordered_json(aggregator_lan_ips()); });
}

}  // namespace corvid::aggregator_setup
