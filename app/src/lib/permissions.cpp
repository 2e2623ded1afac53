/*
 * Holds the fixed list of granted service keys, the glob matcher for window and webview labels,
 * the permission set built from that list, and the file-system scope. The PermissionSet
 * constructor grants each key in keys to the local page in the window "main". It then sorts the
 * entries, and check relies on that order when lookup does its binary search. FsScope normalises
 * its root once and then normalises each admitted path the same way, so the two compare in one
 * form.
 */
#include "lib/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace corvid::lib {

namespace {

namespace fs = std::filesystem;

// The array size must equal the number of entries listed below, and the tests expect 124 unique
// keys.
constexpr std::array<std::string_view, 124> keys{
    // app (8)
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|shell_version",
    // dialog (3)
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    // event (4)
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // fs (24): reading
    "plugin:fs|read_dir",
    "plugin:fs|read_file",
    "plugin:fs|read",
    "plugin:fs|open",
    "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next",
    "plugin:fs|seek",
    "plugin:fs|stat",
    "plugin:fs|lstat",
    "plugin:fs|fstat",
    "plugin:fs|exists",
    "plugin:fs|watch",
    "plugin:fs|unwatch",
    // fs: writing
    "plugin:fs|mkdir",
    "plugin:fs|create",
    "plugin:fs|copy_file",
    "plugin:fs|remove",
    "plugin:fs|rename",
    "plugin:fs|truncate",
    "plugin:fs|ftruncate",
    "plugin:fs|write",
    "plugin:fs|write_file",
    "plugin:fs|write_text_file",
    // image (5)
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path (8)
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // shell (1)
    "plugin:shell|spawn",
    // tray (12)
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // updater (4)
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview (4)
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (28)
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

bool grant_matches(const Grant& g, const Caller& c) {
    // Origins must be equal, so a grant for the local page refuses any other origin. Beyond that,
    // one matching window pattern or one matching webview pattern is enough.
    if (g.local_origin != c.local_origin) return false;
    for (auto& p : g.window_patterns)
        if (glob_match(p, c.window_label)) return true;
    for (auto& p : g.webview_patterns)
        if (glob_match(p, c.webview_label)) return true;
    return false;
}

const std::pair<std::string, Grant>* lookup(const std::vector<std::pair<std::string, Grant>>& table,
                                            std::string_view key) {
    // The table must be sorted by key for this binary search. The key must match exactly, since
    // only an equal entry is returned.
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    return it != table.end() && it->first == key ? &*it : nullptr;
}

// Absolute, "." and ".." collapsed, symbolic links of the existing part
// resolved.
fs::path normalise(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p.lexically_normal(), ec);
    // When canonicalisation reports an error, only the lexical form is used, and in that case no
    // symbolic links are resolved.
    if (ec) return p.lexically_normal();
    return out.lexically_normal();
}

}  // namespace

std::span<const std::string_view> granted_keys() { return keys; }

bool glob_match(std::string_view pattern, std::string_view text) {
    // star holds the position of the last '*' seen and mark the text position it has absorbed up
    // to. On a mismatch the '*' absorbs one more character and matching restarts right after it.
    // Tracing "*a*n" against "main": the first '*' absorbs "m", 'a' matches, the second '*'
    // absorbs "i", and 'n' matches.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

PermissionSet::PermissionSet() {
    // Each grant goes only to the local page in a window labelled exactly "main"; with no webview
    // patterns, the webview label never decides the result.
    for (auto k : keys) allowed_.emplace_back(std::string(k), Grant{true, {"main"}, {}});
    std::sort(allowed_.begin(), allowed_.end(), [](auto& a, auto& b) { return a.first < b.first; });
}

Result<void> PermissionSet::check(std::string_view key, const Caller& caller) const {
    // A denial is checked first, so a matching denial wins over an allowance. A key absent from
    // both tables, or present but not matching the caller, gives "not allowed".
    if (auto* d = lookup(denied_, key); d && grant_matches(d->second, caller))
        return make_error(fmt::format("{} denied", key));
    if (auto* a = lookup(allowed_, key); a && grant_matches(a->second, caller)) return {};
    return make_error(fmt::format("{} not allowed", key));
}

const PermissionSet& page_permissions() {
    // The set is built once, on first use, and shared after that.
    static const PermissionSet set;
    return set;
}

// A relative root is first made absolute against the current directory. Normalising it resolves
// links, so a root reached through a symbolic link compares as its real folder.
FsScope::FsScope(fs::path root) : root_(normalise(root.is_absolute() ? root : fs::absolute(root))) {}

Result<fs::path> FsScope::admit(std::string_view text) const {
    // An empty path, or one with an embedded NUL, is refused before any file-system call.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return make_error(fmt::format("forbidden path: {}", text));
    fs::path p(text);
    if (!p.is_absolute()) p = root_ / p;
    fs::path n = normalise(p);
    // Only the root or a path whose parent is exactly the root passes, after normalisation. For
    // example, "root/aggregator/x" has parent "root/aggregator", "root/../x" has parent the root's
    // own parent, and "root-evil/x" has parent "root-evil", so all three are refused.
    if (n == root_ || n.parent_path() == root_) return n;
    return make_error(fmt::format("forbidden path: {}", text));
}

}  // namespace corvid::lib
