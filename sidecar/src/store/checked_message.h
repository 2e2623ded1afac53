#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvid::sidecar {

// One stored record as the conformance check (conformance/conformance.h)
// reads it: views into the store's row, valid while the row is being read.
struct CheckedMessage {
    std::int64_t trace_id = 0;
    double ts = 0;
    std::optional<std::string_view> session_id;
    std::optional<std::string_view> direction;
    std::optional<std::string_view> method;  // the record's columns, for a cut message
    std::optional<std::string_view> msg_id;
    std::optional<std::string_view> raw;  // none: skipped
    std::optional<std::string_view> extra_json;
};

}  // namespace corvid::sidecar
