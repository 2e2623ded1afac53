#include "updater/updater.h"

namespace corvid::updater {

void register_updater(registry::CommandRegistry& registry) {
    registry.add_unavailable<>("check_for_updates", {});
    registry.add_unavailable<>("download_and_install_update", {});
}

}  // namespace corvid::updater
