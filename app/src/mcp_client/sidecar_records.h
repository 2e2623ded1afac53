#pragma once

// The records the one-shot sidecar verbs answer with, and the reader that
// turns a verb's standard output into one. Every record starts with `ok` and
// ends with `error`; every member is always written, in this order, with
// null for one the sidecar did not give.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "registry/ipc.h"

namespace corvid::mcp_client {

struct RecordMember {
    enum class Kind {
        Bool,  // `ok`: required
        U32,   // a whole number from 0 to 4294967295, or null
        List,  // an array (elements passed on unchanged), or null
        Any,   // any JSON value, passed on unchanged
        Text,  // `error`: a text, or null
    };
    std::string_view name;
    Kind kind;
};

using RecordKind = std::vector<RecordMember>;

const RecordKind& mcp_scan_record();       // McpScanResult
const RecordKind& mcp_discovery_record();  // McpDiscovery
const RecordKind& mcp_call_record();       // McpCallResult
const RecordKind& test_pipeline_record();  // TestPipelineResult
const RecordKind& get_traces_record();     // GetTracesResult

// Reads the trimmed output: one JSON object (members taken by name, unknown
// ones ignored, a repeated one refused), or an array of one value per
// member in the record's order. Fails with a text for the parse message.
Result<IpcJson> read_record(const RecordKind& kind, std::string_view text);

// The record with `ok` false, `error` the text and null everywhere else.
IpcJson failed_record(const RecordKind& kind, const std::string& error);

}  // namespace corvid::mcp_client
