#pragma once

// The team aggregator's deployment rows. Their bodies are not in this build
// yet; the rows read their arguments as typed.

#include "registry/command_registry.h"

namespace corvid::aggregator_setup {

// aggregator_docker_status, aggregator_deploy {config}, aggregator_down,
// aggregator_compose_running, aggregator_health {url}, aggregator_lan_ips.
void register_aggregator_setup(registry::CommandRegistry& registry);

}  // namespace corvid::aggregator_setup
