#pragma once

// Reads the bodies posted to /inject and /inject-batch: whole batches of
// records, mostly short texts and plain numbers. nlohmann's parser takes
// their bytes one at a time through its lexer; this reader takes each run
// of plain characters in one go and builds the same document. It reads the
// common forms only (no surrogate escapes, no number that does not fit
// 64 bits or a double, at most 256 levels deep): on anything else, errors
// included, the text is parsed again by nlohmann, so the document and the
// error are always nlohmann's own. A text nested deeper than
// json::max_json_depth is refused before nlohmann reads it.

#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvid::sidecar::serve {

// The document, exactly as nlohmann::json::parse(text) gives it, or none
// when this reader does not take the text (it may still be valid JSON).
std::optional<nlohmann::json> read_json_fast(std::string_view text);

// A body nested deeper than json::max_json_depth; what() is the error
// serve answers with.
class NestedTooDeep : public std::runtime_error {
public:
    NestedTooDeep();
};

// nlohmann::json::parse(text), with its exceptions, through the reader
// above where it can; NestedTooDeep for a text nested too deep.
nlohmann::json parse_json(std::string_view text);

// The same without exceptions: a discarded value when the text is no JSON
// (as nlohmann::json::parse(text, nullptr, false)) or is nested too deep,
// which sets `too_deep` when it is given.
nlohmann::json parse_json_or_discarded(std::string_view text, bool* too_deep = nullptr);

}  // namespace corvid::sidecar::serve
