#pragma once

// The machine's own network addresses.

#include <string>

#include "common/result.h"

namespace corvid::common {

// The IPv4 addresses of every interface, in the order getifaddrs lists
// them, one a line, each line ended by LF; addresses beginning "127." or
// "169.254." are left out. The error is the OS text "{} (os error {})".
Result<std::string> ipv4_addresses();

}  // namespace corvid::common
