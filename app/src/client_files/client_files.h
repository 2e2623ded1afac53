#pragma once

// What both intercepts (HTTP and stdio) do alike to an AI client's file:
// one read-modify-write at a time, and the form the file is written back in.

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace corvid::client_files {

// Serialises every read-modify-write of one file (the restore task and a
// command may patch the same file at once). Keyed by the file's real path.
std::unique_lock<std::mutex> lock_config_file(const std::filesystem::path& path);

// Two-space indentation, members sorted by key, no final newline.
std::string pretty_json(const nlohmann::json& document);

}  // namespace corvid::client_files
