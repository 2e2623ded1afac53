#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "common/diagnostics.h"
#include "common/paths.h"

namespace corvid::common {

void random_bytes(void* out, std::size_t size) {
    auto* at = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    // A large request may be answered in parts, and a signal may cut one
    // short; anything else means the source is unusable.
    while (got < size) {
        const ssize_t n = ::getrandom(at + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            common::log_line("the operating system's random source is unusable: " +
                             (n < 0 ? common::os_error_text(errno) : std::string("it gave no bytes")));
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
}

std::string random_hex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string raw(bytes, '\0');
    random_bytes(raw.data(), raw.size());
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char b : raw) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0f];
    }
    return hex;
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    random_bytes(&v, sizeof v);
    return v;
}

}  // namespace corvid::common
