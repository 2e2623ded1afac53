#pragma once

#include <string_view>

namespace corvid::common {

// Writes one diagnostic line to standard error: the prefix (its source, such
// as "sidecar: ") and the message, made valid UTF-8, with line breaks inside
// it turned into spaces so one message is always one line. Lines from
// different threads never interleave.
void log_line(std::string_view prefix, std::string_view message);
inline void log_line(std::string_view message) { log_line({}, message); }

}  // namespace corvid::common
