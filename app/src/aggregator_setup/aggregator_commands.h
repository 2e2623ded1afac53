#pragma once

// The team aggregator's deployment rows (aggregator.h has their bodies).
// The dispatcher runs each as a task on the pool.

#include "registry/command_registry.h"

namespace corvid::aggregator_setup {

// aggregator_docker_status, aggregator_deploy {config}, aggregator_down,
// aggregator_compose_running, aggregator_health {url}, aggregator_lan_ips.
void register_aggregator_setup(registry::CommandRegistry& registry);

}  // namespace corvid::aggregator_setup
