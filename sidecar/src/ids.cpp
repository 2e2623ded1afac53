/*
 * Makes fresh random identifiers: session ids in the standard random UUID form, and capture-run
 * ids as random hex from the common library.
 */
#include "ids.h"

#include <fmt/format.h>

#include <array>

#include "common/random.h"

namespace corvid::sidecar {

std::string new_session_id() {
    std::array<unsigned char, 16> b{};
    common::random_bytes(b.data(), b.size());
    // Forces version nibble 4 and variant bits 10, so the id is a valid RFC 4122 version-4 UUID.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

std::string new_capture_run() { return common::random_hex(10); }

}  // namespace corvid::sidecar
