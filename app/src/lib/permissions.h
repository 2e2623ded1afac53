#pragma once

// What the page may call of the shell's own services ("plugin:<service>|<cmd>"
// keys): the granted keys, each for the app's own page in the window "main",
// and the file-system scope (the application data folder and what lies
// directly inside it). The program's own commands are not checked here.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvid::lib {

struct Grant {
    bool local_origin = true;                  // the app's own page only
    std::vector<std::string> window_patterns;  // globs on the window label
    std::vector<std::string> webview_patterns;
};

// Who is calling.
struct Caller {
    bool local_origin = false;  // the page is the app's own
    std::string window_label;
    std::string webview_label;
};

// The 124 granted keys, in service order.
std::span<const std::string_view> granted_keys();

// Glob match with '*' (any run) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

class PermissionSet {
public:
    PermissionSet();

    // Passes when the key is granted to this caller; otherwise an error
    // naming the key. Keys match as exact text.
    Result<void> check(std::string_view key, const Caller& caller) const;

    std::size_t allowed_count() const { return allowed_.size(); }

private:
    std::vector<std::pair<std::string, Grant>> allowed_;  // sorted by key
    std::vector<std::pair<std::string, Grant>> denied_;   // empty
};

// The permission set the program ships with.
const PermissionSet& page_permissions();

// The file-system scope: `root` itself and its direct entries. A path is
// normalised before it is matched (made absolute against `root`, "." and ".."
// collapsed, symbolic links resolved), so "$APPDATA/../x" and links that
// lead out are refused.
class FsScope {
public:
    explicit FsScope(std::filesystem::path root);

    // The normalised path when it lies in the scope; otherwise
    // "forbidden path: {path}".
    Result<std::filesystem::path> admit(std::string_view path) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;  // normalised
};

}  // namespace corvid::lib
