#pragma once

// Whole files read into memory, for both programs. Each caller says how far
// it trusts the file: how large it may be, and whether anything but a
// regular file is refused (the open then never waits on a FIFO).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvid::common {

struct FileReadRules {
    // A file of more bytes is refused with too_large_text(its size): by the
    // size it shows before a byte is read, and again while it is read (it
    // can grow meanwhile), so that never more than this is kept.
    std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max();
    std::string (*too_large_text)(std::uintmax_t size) = nullptr;
    // When not empty, anything but a regular file (a FIFO, a device, a
    // socket, also through a symbolic link) is refused with this text before
    // a byte is read, and the open does not block; a folder is the system's
    // "Is a directory". When empty, whatever is at the path is opened and
    // read as it comes (the open of a FIFO waits for a writer).
    std::string_view not_regular_text;
};

// The file's bytes, or why not: the system's text ("No such file or
// directory (os error 2)") or one of the rules' texts.
Result<std::string> read_whole_file(const std::filesystem::path& path, const FileReadRules& rules = {});

// What read_utf8_file says of a file that is not UTF-8.
inline constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

// read_whole_file, and the bytes must be well-formed UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path, const FileReadRules& rules = {});

}  // namespace corvid::common
