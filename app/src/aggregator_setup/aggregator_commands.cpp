#include "aggregator_setup/aggregator_commands.h"

#include <string>

#include "aggregator_setup/deploy_config.h"

namespace corvid::aggregator_setup {

void register_aggregator_setup(registry::CommandRegistry& registry) {
    registry.add_unavailable<>("aggregator_docker_status", {});
    registry.add_unavailable<DeployConfig>("aggregator_deploy", {"config"});
    registry.add_unavailable<>("aggregator_down", {});
    registry.add_unavailable<>("aggregator_compose_running", {});
    registry.add_unavailable<std::string>("aggregator_health", {"url"});
    registry.add_unavailable<>("aggregator_lan_ips", {});
}

}  // namespace corvid::aggregator_setup
