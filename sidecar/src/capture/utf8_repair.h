#pragma once

#include <string>
#include <string_view>

namespace corvid::sidecar::records {

// Where a text fails to be JSON only because of its characters, the same
// text with those characters replaced by U+FFFD: bytes that are not UTF-8,
// and \u escapes of surrogates that have no partner. False when there was
// nothing to replace.
bool repair_characters(std::string_view text, std::string& out);

}  // namespace corvid::sidecar::records
