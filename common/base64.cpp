/*
 * Encodes by packing each three bytes into 24 bits and emitting four 6-bit indexes into the
 * alphabet. Decodes through lookup tables built at compile time, adding 6 bits per character and
 * emitting a byte whenever 8 are available. The public functions pick the alphabet and the padding
 * rule: standard text is padded and must be padded to decode, while URL-safe text is written
 * unpadded and decodes with or without padding.
 */
#include "common/base64.h"

#include <array>

namespace corvid::common {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's value in the alphabet, or -1.
using Values = std::array<std::int8_t, 256>;

// Maps each character to its index and every other byte to -1, "=" included. Padding is stripped
// before lookup, so an "=" left in the body is refused there.
constexpr Values values_of(std::string_view alphabet) {
    Values values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr Values standard_values = values_of(standard_alphabet);
constexpr Values url_values = values_of(url_alphabet);

std::string encode(const unsigned char* bytes, std::size_t size, std::string_view alphabet, bool pad) {
    std::string out;
    // The padded length, which is also an upper bound for unpadded output; e.g. 5 bytes reserve
    // (5+2)/3*4 = 8.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    // Writing the test as i + 3 <= size cannot underflow for sizes under 3.
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    const std::size_t rest = size - i;
    if (rest == 0) return out;
    // A 1- or 2-byte tail sits in the top bits with zeros below; e.g. "f" (0x66) gives v =
    // 0x660000, indexes 25 and 32, "Zg".
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    // One tail byte gets two "=" and two bytes get one.
    if (pad) out.append(3 - rest, '=');
    return out;
}

std::optional<std::string> decode(std::string_view text, const Values& values, bool padding_required) {
    // At most two "=" count as padding; a third stays in the body and fails the lookup.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t body = text.size() - padding;
    // Padding forces the length check even in URL-safe text, so padded URL-safe text must also be
    // a multiple of 4.
    if (padding > 0 || padding_required) {
        if (text.size() % 4 != 0) return std::nullopt;
        // One "=" stands for the two bytes of a 3-character tail, two for the
        // one byte of a 2-character tail.
        if (padding > 0 && body % 4 != 4 - padding) return std::nullopt;
    }
    // A 4n+1 body ends with one character, only 6 bits, too few for a byte; e.g. "Z".
    if (body % 4 == 1) return std::nullopt;

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const int v = values[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // Masking to 24 bits keeps acc from overflowing; only its low bits are ever read.
        acc = ((acc << 6) | std::uint32_t(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // E.g. after two characters bits is 12: the top 8 form a byte and 4 bits remain.
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The bits left over (2 or 4) belong to no byte; set ones mean a second
    // text for the same bytes.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Lets the string_view overloads share encode with the span overloads.
const unsigned char* as_bytes(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(as_bytes(bytes), bytes.size(), standard_alphabet, true);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size(), standard_alphabet, true);
}

std::string base64url_encode(std::string_view bytes) {
    return encode(as_bytes(bytes), bytes.size(), url_alphabet, false);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size(), url_alphabet, false);
}

// Padding required for standard text; the URL-safe form below accepts it either way.
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, standard_values, true); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, url_values, false); }

}  // namespace corvid::common
