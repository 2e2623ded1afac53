#pragma once

// What aggregator_deploy is given: the port, the aggregator's API key, the
// database password and the container image (absent: the default image).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/json_reader.h"

namespace corvid::aggregator_setup {

struct DeployConfig {
    std::uint16_t port = 0;
    std::string api_key;
    std::string pg_password;
    std::optional<std::string> image;

    bool operator==(const DeployConfig&) const = default;
};

DeployConfig read_deploy_config(json::Reader& reader);

// As a command argument.
inline DeployConfig read_arg(json::Reader& r, std::type_identity<DeployConfig>) { return read_deploy_config(r); }

}  // namespace corvid::aggregator_setup
