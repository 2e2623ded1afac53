#pragma once

// The conformance check over stored traffic: how well the captured messages
// follow JSON-RPC 2.0 and MCP's life cycle. It reads each record's raw
// envelope (the message's own text, which only our captures carry); a
// record without one is counted as skipped and is outside every rule.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "store/checked_message.h"

namespace corvid::sidecar {

class TraceStore;

// Fed the records of one or more sessions in time order; the report then
// says what broke which rule:
// {"passed","error_count","warning_count","findings","skipped"}, findings
// {"severity","code","message","session_id","trace_id"} in time order and at
// most `max_findings` of them (the counts cover all).
class ConformanceCheck {
public:
    static constexpr std::size_t max_findings = 1000;

    ConformanceCheck();
    ~ConformanceCheck();
    ConformanceCheck(const ConformanceCheck&) = delete;
    ConformanceCheck& operator=(const ConformanceCheck&) = delete;

    void add(const CheckedMessage& message);
    // Ends the check: requests still without an answer are found here.
    nlohmann::json report();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The check over the store: every record, or the session's only.
Result<nlohmann::json> check_conformance(TraceStore& store, const std::optional<std::string>& session_id);

}  // namespace corvid::sidecar
