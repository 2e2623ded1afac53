#pragma once

// The one source of random values in both programs: the kernel's generator
// (getrandom(2)), for secrets and for names alike.
//
// These functions cannot fail in a way the caller must handle. getrandom
// waits until the kernel's pool is seeded and then always answers; when the
// source is unusable all the same (a kernel without the call, a sandbox that
// forbids it), the program writes one line on standard error and aborts.
// So no caller ever falls back to a weaker source, and a key, token or nonce
// made here is always one the kernel vouches for.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvid::common {

// Fills `size` bytes at `out`.
void random_bytes(void* out, std::size_t size);

// `bytes` random bytes as lower-case hexadecimal, two characters a byte.
std::string random_hex(std::size_t bytes);

// A random 64-bit number, all values equally likely.
std::uint64_t random_u64();

}  // namespace corvid::common
