#pragma once

#include <string>

#include "common/result.h"

namespace corvid::platform {

// Opens a URI with the desktop's default handler for its scheme (GIO). The
// caller decides which schemes may be opened at all.
Result<void> open_uri_with_default_app(const std::string& uri);

}  // namespace corvid::platform
