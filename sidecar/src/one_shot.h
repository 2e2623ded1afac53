#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace corvid::sidecar {

// {"ok","traces","count","error"}: the newest `limit` records of the store
// at `db`, oldest first. Never creates the file.
nlohmann::json get_traces(const std::filesystem::path& db, std::uint32_t limit);

// {"path": the real path of this executable}.
nlohmann::json get_sidecar_path();

// Posts `count` request/response pairs of test traffic to /inject of the
// serve sidecar on `port`: {"ok","injected","pairs","error"}.
nlohmann::json test_pipeline(unsigned short port, std::uint32_t count);

}  // namespace corvid::sidecar
