/*
 * Imports a user-chosen trace file into the sidecar, and exports text built by the page to a
 * user-chosen file. On import, the whole file is read and parsed into records before any request
 * is sent. Each record is measured as compact JSON, plan_batches groups them under the batch
 * limit, and each batch is POSTed to the inject-batch route with the auth snapshot taken before
 * the dialog opened. The dialog callbacks only hand work to the TaskRunner; that task does the
 * file I/O and HTTP, then calls the answer once. Export proposes a file name, then writes the
 * payload atomically.
 */
#include "commands/trace_files.h"

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/file_read.h"
#include "common/json_limits.h"
#include "common/sidecar_protocol.h"
#include "common/text.h"

namespace corvid::commands {
namespace {

using common::HttpResult;
using common::trim_white_space;
namespace route = sidecar_protocol::route;

// A value is a meta line when it is an object with an `exported_at` member of any value, even
// null, or when its `type` is exactly the string "crvd-meta-v1". Arrays, numbers and other
// non-objects never are.
bool is_meta_line(const IpcJson& value) {
    if (!value.is_object()) return false;
    if (value.contains("exported_at")) return true;
    auto type = value.find("type");
    return type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "crvd-meta-v1";
}

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

}  // namespace

Result<std::vector<IpcJson>> parse_trace_lines(std::string_view text) {
    std::vector<IpcJson> records;
    std::size_t number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++number;
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        line = trim_white_space(line);
        // A blank or all-white-space line gives no record, but it has already advanced `number`.
        if (line.empty()) continue;
        // The reader would pass over a byte-order mark, but it is not white
        // space: such a line is no JSON value.
        if (line.substr(0, utf8_bom.size()) == utf8_bom)
            return make_error(
                fmt::format("parse_error: line {}: expected value at line 1 column 1 "
                            "(the line starts with a byte-order mark)",
                            number));
        // A record nested too deep to be measured and sent again is a line
        // that does not parse.
        if (corvid::json::nested_too_deep(line))
            return make_error(fmt::format("parse_error: line {}: {}", number, corvid::json::too_deep_message));
        // Each line is parsed on its own, so a value split across two lines fails on its first
        // line.
        IpcJson value;
        try {
            value = IpcJson::parse(line);
        } catch (const IpcJson::exception& e) {
            return make_error(fmt::format("parse_error: line {}: {}", number, e.what()));
        }
        // Meta lines are dropped only after parsing, wherever they stand, so a malformed meta line
        // still fails the text.
        if (is_meta_line(value)) continue;
        records.push_back(std::move(value));
    }
    return records;
}

// Counted in bytes of the compact dump, so the spacing in the file does not count: `{ "a" : [ 1 ,
// 2 ] }` measures 11.
std::size_t record_size(const IpcJson& record) { return record.dump().size(); }

// Greedy grouping: a record joins the open batch if the batch is still empty or the running sum
// stays at or under INJECT_BATCH_LIMIT_BYTES. A record larger than the limit therefore gets a
// batch of its own, and every batch holds at least one record. With 1000 records of 1000 bytes,
// 819 of them sum to 819,000; the 820th would make 820,000, over 819,200, so the ranges are
// [0,819) and [819,1000). Empty sizes give no batches.
std::vector<BatchRange> plan_batches(const std::vector<std::size_t>& sizes) {
    std::vector<BatchRange> batches;
    std::size_t i = 0;
    while (i < sizes.size()) {
        BatchRange batch{i, i};
        std::size_t sum = 0;
        while (i < sizes.size() && (batch.end == batch.begin || sum + sizes[i] <= INJECT_BATCH_LIMIT_BYTES)) {
            sum += sizes[i];
            ++i;
            batch.end = i;
        }
        batches.push_back(batch);
    }
    return batches;
}

// The size is shown in units of 1,048,576 bytes to one decimal: 2,093,057 bytes is 1.996, printed
// "2.0". `imported` is the count already confirmed by earlier batches.
std::string single_trace_message(std::size_t size, std::uint64_t imported) {
    return fmt::format("a single trace is {:.1f} MB, over the 2 MB import limit (imported {} so far)",
                       static_cast<double>(size) / 1048576.0, imported);
}

platform::FileFilter trace_file_filter() { return {"MCP Trace", {"mcp-trace", "jsonl"}}; }

namespace {

Result<IpcJson> import_chosen_trace(const SidecarApi& api, const supervisor::SidecarAuth::Snapshot& auth,
                                    const platform::DialogChoice& choice) {
    // A dialog failure passes its own message through; an empty choice means the dialog was
    // closed.
    if (!choice) return make_error(choice.error());
    if (!choice->has_value()) return make_error("cancelled");
    // The file the user chose, whatever its size.
    auto text = common::read_utf8_file(**choice);
    if (!text) return make_error(text.error());
    // The whole file is parsed before the first request, so a bad line anywhere sends nothing.
    auto records = parse_trace_lines(*text);
    if (!records) return make_error(records.error());

    std::vector<std::size_t> sizes;
    sizes.reserve(records->size());
    for (const auto& r : *records) sizes.push_back(record_size(r));

    std::uint64_t count = 0;
    for (const BatchRange& batch : plan_batches(sizes)) {
        const std::size_t n = batch.end - batch.begin;
        // Only one-record batches need this check: any record at or over SINGLE_TRACE_LIMIT_BYTES
        // is also over INJECT_BATCH_LIMIT_BYTES, so plan_batches always places it alone. Earlier
        // batches are already stored, which is why the message reports `count`.
        if (n == 1 && sizes[batch.begin] >= SINGLE_TRACE_LIMIT_BYTES)
            return make_error(single_trace_message(sizes[batch.begin], count));
        IpcJson traces = IpcJson::array();
        // Records are moved into the body because each one is sent once and is not read again
        // after its batch.
        for (std::size_t i = batch.begin; i < batch.end; ++i) traces.push_back(std::move((*records)[i]));
        IpcJson body = IpcJson::object();
        body["traces"] = std::move(traces);
        HttpResult result =
            api.send(sidecar_json_request(auth, "POST", route::inject_batch, body, inject_batch_timeout));
        // A missing reply and a non-success status are reported apart. Both stop the import, and
        // the batches sent before stay stored.
        if (!result.replied())
            return make_error(fmt::format("inject failed after {} trace(s): {}", count, result.error));
        if (!result.success())
            return make_error(
                fmt::format("inject failed: HTTP {} (after {} trace(s))", status_line(result.status), count));
        // The sidecar's `injected` wins only when it is an unsigned integer. An empty or non-JSON
        // reply, a non-object, or a negative or string value counts the whole batch.
        std::uint64_t injected = n;
        auto reply = parse_reply_json(result.body);
        if (reply && reply->is_object()) {
            auto it = reply->find("injected");
            if (it != reply->end() && it->is_number_unsigned()) injected = it->get<std::uint64_t>();
        }
        count += injected;
    }
    // The total comes back as a JSON number; a file of only meta and blank lines answers 0 without
    // sending a request.
    return IpcJson(count);
}

// The dialog outcomes are the same as for import; success answers JSON null.
Result<IpcJson> write_export(const std::string& payload, const platform::DialogChoice& choice) {
    if (!choice) return make_error(choice.error());
    if (!choice->has_value()) return make_error("cancelled");
    // Written whole or not at all: a failed write leaves an older file as it was.
    auto written = common::atomic_write(**choice, payload);
    if (!written) return make_error(written.error());
    return IpcJson(nullptr);
}

}  // namespace

void import_trace(const SidecarApi& api, platform::FileDialogs& dialogs, TaskRunner run, CommandAnswer done) {
    // Token and port are captured here, before the dialog waits on the user, and this one snapshot
    // serves every batch.
    const supervisor::SidecarAuth::Snapshot auth = api.auth->snapshot();
    // The dialog callback only schedules; reading, sending and answering all happen inside the
    // task given to `run`.
    dialogs.open_file(trace_file_filter(), [api, auth, run, done](platform::DialogChoice choice) {
        run([api, auth, done, choice = std::move(choice)] { done(import_chosen_trace(api, auth, choice)); });
    });
}

// The match is exact and case-sensitive, so "CSV" is rejected.
Result<ExportFormat> parse_export_format(std::string_view text) {
    if (text == "jsonl") return ExportFormat::jsonl;
    if (text == "csv") return ExportFormat::csv;
    if (text == "otel") return ExportFormat::otel;
    return make_error(fmt::format("unknown variant `{}`, expected one of `jsonl`, `csv`, `otel`", text));
}

std::string_view default_export_name(ExportFormat format) {
    // The fallback after each switch is reached only for a value outside the three enumerators.
    switch (format) {
        case ExportFormat::jsonl: return "traces.mcp-trace";
        case ExportFormat::csv: return "traces.csv";
        case ExportFormat::otel: return "traces-otlp.json";
    }
    return "traces";
}

std::string_view export_extension(ExportFormat format) {
    switch (format) {
        case ExportFormat::jsonl: return "mcp-trace";
        case ExportFormat::csv: return "csv";
        case ExportFormat::otel: return "json";
    }
    return "";
}

// Example: csv with "DATA.CSV" keeps the name, because its lowercase ends in ".csv". jsonl with
// "run.jsonl" becomes "run.jsonl.mcp-trace", because the jsonl extension is "mcp-trace". An empty
// default name becomes ".csv".
std::string export_file_name(ExportFormat format, const std::optional<std::string>& default_name) {
    std::string name = default_name ? *default_name : std::string(default_export_name(format));
    const std::string suffix = "." + std::string(export_extension(format));
    std::string lower = name;
    // Only A–Z are lowered, so the suffix test ignores ASCII case alone.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name;
    return name + suffix;
}

void export_trace(platform::FileDialogs& dialogs, std::string payload, ExportFormat format,
                  const std::optional<std::string>& default_name, TaskRunner run, CommandAnswer done) {
    const std::string name = export_file_name(format, default_name);
    // The save filter lists just the format's extension. The outer lambda is mutable so that its
    // payload can be moved into the task rather than copied again.
    dialogs.save_file(name, platform::FileFilter{"Export file", {std::string(export_extension(format))}},
                      [payload = std::move(payload), run, done](platform::DialogChoice choice) mutable {
                          run([payload = std::move(payload), done, choice = std::move(choice)] {
                              done(write_export(payload, choice));
                          });
                      });
}

void register_trace_files(registry::CommandRegistry& registry, SidecarApi api,
                          std::shared_ptr<platform::FileDialogs> dialogs, TaskRunner run) {
    // Arguments bind by the listed names in order: payload, format, defaultName. Each lambda holds
    // its own copy of the `dialogs` pointer, which keeps the dialogs alive as long as the lambda
    // exists.
    registry.add("export_trace", {"payload", "format", "defaultName"},
                 [dialogs, run](const std::string& payload, ExportFormat format,
                                const std::optional<std::string>& default_name, registry::Answer answer) {
                     export_trace(*dialogs, payload, format, default_name, run, answer);
                 });
    registry.add("import_trace", {},
                 [api, dialogs, run](registry::Answer answer) { import_trace(api, *dialogs, run, answer); });
}

}  // namespace corvid::commands
