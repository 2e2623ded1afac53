#pragma once

// Self-update. Its bodies are not in this build yet.

#include "registry/command_registry.h"

namespace corvid::updater {

// check_for_updates, download_and_install_update.
void register_updater(registry::CommandRegistry& registry);

}  // namespace corvid::updater
