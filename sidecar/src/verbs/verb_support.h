#pragma once

// What the verbs share: one-shot answers, numbers, the store's path and the
// capture verbs' reporting flags.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "common/result.h"
#include "sinks/fanout.h"

namespace corvid::sidecar {

// Prints a one-shot verb's answer: exactly one JSON object on stdout. 0
// when its `ok` is true (or missing), else 1.
int answer(const nlohmann::json& out);

// A one-shot verb's failure before it could run: the answer with `ok` false
// and every member of its record null, and the same line on stderr.
int fail_one_shot(std::initializer_list<const char*> members, const std::string& error);

std::optional<std::uint32_t> parse_u32(const std::optional<std::string>& text);

// The store a verb works on: --db, else the default one in the
// application data folder (the error tells why there is none).
Result<std::filesystem::path> store_path(const Flags& flags);

// The reporting flags both capture verbs share.
const std::vector<FlagSpec>& reporting_flags();

// Where a capture verb's records go, from its flags and the environment;
// none (with the line on stderr) when a flag is wrong. `inject` is the port
// of the serve to post to, if any.
std::optional<FanoutOptions> reporting_options(const char* verb, const Flags& flags, std::optional<std::string> inject);

}  // namespace corvid::sidecar
