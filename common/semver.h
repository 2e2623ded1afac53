#pragma once

// Semantic Versioning 2.0.0: the program's own version and the update
// feed's are read and ordered by these.

#include <optional>
#include <string>
#include <string_view>

namespace corvid {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(const SemVer&) const = default;
};

// Semantic Versioning 2.0.0; nullopt when the text is not one.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence by Semantic Versioning 2.0.0 (build metadata ignored):
// negative, zero or positive as `a` comes before, with or after `b`.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace corvid
