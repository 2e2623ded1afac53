#pragma once

// How much of a peer's bytes an HTTP reader over Beast may hold at once.
// The parser's head limit counts the head alone and its body limit the body
// alone: a chunk's size line (with its extensions) or the trailer after the
// last chunk, sent without its end, would otherwise grow the reader's buffer
// for as long as the peer sends. A buffer made with read_buffer_limit stops
// there: the read fails with http::error::buffer_overflow.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace corvid::common {

// Beast's own bound on a message's head, where a reader sets none.
inline constexpr std::size_t default_head_limit = 8192;
// A chunk's size line with its extensions, or a trailer, beside the bytes
// of one read.
inline constexpr std::size_t chunk_line_limit = 4096;

// The most a reader's buffer may hold: a head of up to `head_limit` bytes
// while it comes; in a body, the bytes of one read of up to `read_size`
// (what the reader asks for at once; Beast's own reads take what room is
// left) beside an unfinished chunk line.
constexpr std::size_t read_buffer_limit(std::size_t head_limit = default_head_limit, std::size_t read_size = 0) {
    return std::max(head_limit, read_size) + chunk_line_limit;
}

inline boost::beast::flat_buffer bounded_buffer(std::size_t head_limit = default_head_limit,
                                                std::size_t read_size = 0) {
    return boost::beast::flat_buffer(read_buffer_limit(head_limit, read_size));
}

// Whether a read failed on a buffer made above: the peer's head or a chunk
// line did not end within it.
inline bool overlong_line(const boost::system::error_code& ec) {
    return ec == boost::beast::http::error::buffer_overflow;
}

// Why a read into `buffer` failed, in words.
inline std::string read_failure(const boost::system::error_code& ec, const boost::beast::flat_buffer& buffer) {
    if (!overlong_line(ec)) return ec.message();
    return fmt::format("a line of the message (its head or a chunk's size line) did not end within {} bytes",
                       buffer.max_size());
}

}  // namespace corvid::common
