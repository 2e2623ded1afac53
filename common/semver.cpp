// Semantic Versioning 2.0.0: parsing and precedence.

#include <charconv>
#include <string_view>

#include "common/semver.h"

namespace corvid {

namespace {

// Rejects an empty string and any leading zero ("01"), but accepts a single "0". from_chars must
// consume the whole text, so "3x" fails, and a value too large for unsigned fails on its error
// code.
bool parse_number(std::string_view s, unsigned& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Splits on dots. Every identifier must be non-empty and made only of ASCII letters, digits and
// '-', so "a..b" and a trailing dot both fail. With numeric_rules (used for pre-release), an
// identifier made only of digits may not start with 0: "alpha.01" fails, while the build "x.01"
// passes.
bool identifiers_ok(std::string_view s, bool numeric_rules) {
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
            if (c < '0' || c > '9') all_digits = false;
        }
        if (numeric_rules && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

// Strips the parts from the right: build metadata after the first '+', then pre-release after the
// first '-' of what is left. Taking '+' first keeps a hyphen in the build ("1.0.0+x-y") out of the
// pre-release. A later '-' stays inside the pre-release ("1.0.0-a-b" gives "a-b").
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!identifiers_ok(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!identifiers_ok(v.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    size_t d1 = text.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

// The result is -1, 0 or 1. The build field is never read, so versions that differ only in build
// metadata compare as equal.
int compare_semver(const SemVer& a, const SemVer& b) {
    auto order = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = order(a.major, b.major)) return c;
    if (int c = order(a.minor, b.minor)) return c;
    if (int c = order(a.patch, b.patch)) return c;
    // A pre-release comes before its release.
    if (a.pre_release.empty() || b.pre_release.empty())
        return order(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
    // Both have a pre-release here. Identifiers are compared pairwise from the left until one pair
    // differs.
    std::string_view x = a.pre_release, y = b.pre_release;
    for (;;) {
        const size_t xd = x.find('.'), yd = y.find('.');
        const std::string_view xi = x.substr(0, xd), yi = y.substr(0, yd);
        auto numeric = [](std::string_view id) {
            for (char ch : id)
                if (ch < '0' || ch > '9') return false;
            return true;
        };
        const bool xn = numeric(xi), yn = numeric(yi);
        int c = 0;
        if (xn && yn) {
            // No leading zeros, so the longer number is the larger.
            c = xi.size() != yi.size() ? order(xi.size(), yi.size()) : order(xi.compare(yi), 0);
        } else if (xn != yn) {
            c = xn ? -1 : 1;  // numeric identifiers come first
        } else {
            // string_view::compare orders by bytes, so upper case sorts before lower case ("Z" <
            // "a").
            c = order(xi.compare(yi), 0);
        }
        if (c) return c;
        const bool x_more = xd != std::string_view::npos, y_more = yd != std::string_view::npos;
        // When every shared identifier is equal, the side with more identifiers is greater
        // ("alpha" < "alpha.1"). When both run out together, the result is 0.
        if (!x_more || !y_more) return order(x_more ? 1 : 0, y_more ? 1 : 0);
        x = x.substr(xd + 1);
        y = y.substr(yd + 1);
    }
}

}  // namespace corvid
