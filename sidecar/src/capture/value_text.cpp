#include "capture/value_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include <nlohmann/json.hpp>

namespace corvid::sidecar::records {

namespace {

using json = nlohmann::json;

// Calls `put` with the pieces of a value's text, whitespace between its
// tokens left out.
template <class Put>
void compact_pieces(const Span& v, Put&& put) {
    if (!v.spaced) {
        put(v.view());
        return;
    }
    const char* run = v.begin;
    bool in_string = false;
    for (const char* p = v.begin; p < v.end; ++p) {
        if (in_string) {
            if (*p == '\\')
                ++p;
            else if (*p == '"')
                in_string = false;
        } else if (*p == '"') {
            in_string = true;
        } else if (is_space(*p)) {
            if (p > run) put(std::string_view(run, static_cast<std::size_t>(p - run)));
            run = p + 1;
        }
    }
    if (v.end > run) put(std::string_view(run, static_cast<std::size_t>(v.end - run)));
}

// The same, stopping once `budget` bytes are out (never inside a UTF-8
// character); the budget is lowered by what went out.
template <class Put>
void compact_pieces(const Span& v, std::size_t& budget, Put&& put) {
    if (budget == SIZE_MAX) {
        compact_pieces(v, put);
        return;
    }
    compact_pieces(v, [&](std::string_view piece) {
        if (budget == 0) return;
        if (piece.size() > budget) {
            std::size_t n = budget;
            while (n > 0 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
            piece = piece.substr(0, n);
            budget = 0;
        } else {
            budget -= piece.size();
        }
        put(piece);
    });
}

}  // namespace

std::string compact_text(const Span& v, std::size_t& budget) {
    std::string out;
    compact_pieces(v, budget, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::string compact_text(const Span& v) {
    std::size_t unlimited = SIZE_MAX;
    return compact_text(v, unlimited);
}

void append_as_string(std::string& out, const Span& v, std::size_t& budget) {
    out += '"';
    compact_pieces(v, budget, [&](std::string_view piece) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            char c = piece[i];
            if (c == '"' || c == '\\') {
                out.append(piece.substr(from, i - from));
                out += '\\';
                out += c;
                from = i + 1;
            }
        }
        out.append(piece.substr(from));
    });
    out += '"';
}

void append_raw_as_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escape = c == '"'    ? "\\\""
                             : c == '\\' ? "\\\\"
                             : c == '\n' ? "\\n"
                             : c == '\r' ? "\\r"
                             : c == '\t' ? "\\t"
                                         : nullptr;
        if (!escape) continue;
        out.append(text.substr(from, i - from));
        out += escape;
        from = i + 1;
    }
    out.append(text.substr(from));
    out += '"';
}

std::string string_value(const Span& s) {
    if (s.escaped) return json::parse(s.view()).get<std::string>();
    return std::string(s.begin + 1, s.end - 1);
}

std::string json_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

void append_number(std::string& out, double v) {
    std::size_t from = out.size();
    fmt::format_to(std::back_inserter(out), "{}", v);
    if (out.find_first_of(".eE", from) == std::string::npos) out += ".0";
}

}  // namespace corvid::sidecar::records
