#pragma once

#include <array>
#include <string_view>

namespace corvid::commands {

// The file formats export_trace writes.
enum class ExportFormat { jsonl, csv, otel };

inline constexpr std::array<std::string_view, 3> export_format_names = {"jsonl", "csv", "otel"};

}  // namespace corvid::commands
