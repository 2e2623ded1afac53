#pragma once

#include <array>
#include <string_view>
#include <type_traits>

#include "common/json_reader.h"

namespace corvid::commands {

// The file formats export_trace writes.
enum class ExportFormat { jsonl, csv, otel };

inline constexpr std::array<std::string_view, 3> export_format_names = {"jsonl", "csv", "otel"};

// As a command argument: one of the names.
inline ExportFormat read_arg(json::Reader& r, std::type_identity<ExportFormat>) {
    return static_cast<ExportFormat>(r.read_unit_variant(export_format_names));
}

}  // namespace corvid::commands
