#pragma once

// Running a test's program as another OS user (nobody), for the cases that
// need a second uid: possible where the tests run as root and setpriv or
// runuser is installed.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvid::testing {

inline constexpr unsigned nobody_uid = 65534;

// The words that put before a command run it as nobody; none (and why, in
// `why_not`) where that cannot be done here.
inline std::optional<std::vector<std::string>> as_nobody(std::string& why_not) {
    if (::geteuid() != 0) {
        why_not = "the tests do not run as root, so they cannot act as another user";
        return std::nullopt;
    }
    auto find = [](const char* name) -> std::optional<std::string> {
        for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            if (std::filesystem::exists(std::filesystem::path(dir) / name))
                return (std::filesystem::path(dir) / name).string();
        }
        return std::nullopt;
    };
    if (auto setpriv = find("setpriv")) {
        return std::vector<std::string>{*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    if (auto runuser = find("runuser")) return std::vector<std::string>{*runuser, "-u", "nobody", "--"};
    why_not = "neither setpriv nor runuser is installed";
    return std::nullopt;
}

}  // namespace corvid::testing
