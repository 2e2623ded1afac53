#pragma once

#include "commands/export_format.h"

// Trace files in and out: `import_trace` loads a trace file the user picks
// into the serve sidecar's store in batches; `export_trace` writes a text the
// page built to a file the user picks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sidecar_http.h"
#include "common/result.h"
#include "platform/file_dialogs.h"
#include "registry/command_registry.h"
#include "registry/ipc.h"

namespace corvid::commands {

// A batch is sent before the sum of its records' sizes would pass this.
inline constexpr std::size_t INJECT_BATCH_LIMIT_BYTES = 819200;
// A record this large or larger ends the import (2 MiB less 4095: the
// largest body the sidecar takes with its envelope).
inline constexpr std::size_t SINGLE_TRACE_LIMIT_BYTES = 2093057;
inline constexpr std::chrono::milliseconds inject_batch_timeout{30000};

// The records of a trace file's text, in file order: each non-blank line
// (trimmed of white space) is one JSON value; the meta line (an object whose
// `type` is "crvd-meta-v1", or that has `exported_at`) is dropped wherever it
// stands. The first line that does not parse fails the whole text with
// "parse_error: line {n}: {reader's text}"; a line nested deeper than
// json::max_json_depth is one that does not parse ("nested deeper than 512
// levels"), so every record sent can be measured and written out again.
Result<std::vector<IpcJson>> parse_trace_lines(std::string_view text);

// The size of a record: the length of its compact JSON text.
std::size_t record_size(const IpcJson& record);

// The batches, as [begin, end) ranges over the records, filled greedily: a
// record joins while the batch is empty or the sum stays within the limit.
struct BatchRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<BatchRange> plan_batches(const std::vector<std::size_t>& sizes);

// "a single trace is 2.0 MB, over the 2 MB import limit (imported 3 so far)".
std::string single_trace_message(std::size_t size, std::uint64_t imported);

// The open dialog's filter.
platform::FileFilter trace_file_filter();

// Runs a task off the dialog's thread (the shared pool).
using TaskRunner = std::function<void(std::function<void()>)>;
// Receives a command's outcome, once.
using CommandAnswer = std::function<void(Result<IpcJson>)>;

// Command `import_trace`: asks for a file and answers, once the file has
// been read and sent through `run`, the number of records the sidecar
// stored. The token and port are the ones from before the dialog.
void import_trace(const SidecarApi& api, platform::FileDialogs& dialogs, TaskRunner run, CommandAnswer done);

// The export formats' default names and extensions.

// "jsonl", "csv" or "otel", exactly; anything else is
// "unknown variant `{}`, expected one of `jsonl`, `csv`, `otel`".
Result<ExportFormat> parse_export_format(std::string_view text);
std::string_view default_export_name(ExportFormat format);
std::string_view export_extension(ExportFormat format);

// The name the save dialog proposes: `default_name` when given (an empty text
// too), else the format's default; "." and the extension appended unless it
// already ends with them (ASCII letter case aside).
std::string export_file_name(ExportFormat format, const std::optional<std::string>& default_name);

// Command `export_trace {payload, format, defaultName?}`: null once the
// payload is written (through `run`), unchanged, to the chosen file.
void export_trace(platform::FileDialogs& dialogs, std::string payload, ExportFormat format,
                  const std::optional<std::string>& default_name, TaskRunner run, CommandAnswer done);

// Rows export_trace and import_trace; their dialogs answer on the UI
// thread, and the rest of the work goes to `run`.
void register_trace_files(registry::CommandRegistry& registry, SidecarApi api,
                          std::shared_ptr<platform::FileDialogs> dialogs, TaskRunner run);

}  // namespace corvid::commands
