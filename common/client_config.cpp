/*
 * Reads configuration files under one shared set of rules, the size limit and the refusal texts,
 * with an optional UTF-8 check. It maps client ids to display labels and finds each client's
 * default file under the roaming app-data or profile folder. It also locates the servers object in
 * a parsed document. find_server_entry builds on find_servers_object, and resolve_client_config
 * prefers a given path over the defaults.
 */
#include "common/client_config.h"

#include <fmt/format.h>

#include "common/file_read.h"
#include "common/paths.h"

namespace corvid::client_config {

namespace {

// The error_code form never throws: a path that cannot be checked counts as absent.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// None when the folder is unknown, so callers skip the locations built on it.
std::optional<fs::path> roaming() {
    auto r = common::roaming_app_data_dir();
    if (!r) return std::nullopt;
    return *r;
}

std::optional<fs::path> profile() {
    auto p = common::user_profile_dir();
    if (!p) return std::nullopt;
    return *p;
}

// Both read functions use these rules, so the size limit and the refusal texts agree.
common::FileReadRules config_file_rules() {
    common::FileReadRules rules;
    rules.max_bytes = max_config_file_bytes;
    rules.too_large_text = config_too_large_text;
    rules.not_regular_text = not_regular_file_text;
    return rules;
}

}  // namespace

std::string config_too_large_text(std::uintmax_t size) {
    return fmt::format("Config file is too large ({} bytes)", size);
}

Result<std::string> read_config_file(const fs::path& path) {
    return common::read_whole_file(path, config_file_rules());
}

Result<std::string> read_config_text(const fs::path& path) { return common::read_utf8_file(path, config_file_rules()); }

std::string client_label_for(std::string_view id) {
    if (id == "claude_desktop") return "Claude Desktop";
    if (id == "claude_code" || id == "claude_code_project" || id == "claude_code_plugin") return "Claude Code";
    if (id == "cursor") return "Cursor";
    if (id == "vscode" || id == "vscode_ws") return "VS Code";
    if (id == "hermes") return "Hermes";
    // Any id not matched above gets the generic phrase; several ids share one label.
    return "your AI client";
}

std::optional<fs::path> claude_desktop_config_path() {
    auto r = roaming();
    if (!r) return std::nullopt;
    return *r / "Claude" / "claude_desktop_config.json";
}

// Ids with no branch below get none unless the given path exists.
std::optional<fs::path> resolve_client_config(std::string_view id, const std::optional<std::string>& given) {
    // The given path wins when it is non-empty and exists, whatever kind of entry it is.
    if (given && !given->empty() && path_exists(*given)) return fs::path(*given);
    std::optional<fs::path> candidate;
    if (id == "claude_desktop") {
        candidate = claude_desktop_config_path();
    } else if (id == "claude_code") {
        if (auto p = profile()) candidate = *p / ".claude" / "settings.json";
    } else if (id == "cursor") {
        if (auto r = roaming()) {
            fs::path p = *r / "Cursor" / "User" / "globalStorage" / "cursor.cursor-mcp-extension" / "mcp.json";
            // One id checks a first location and returns it at once, falling back to a file under
            // the profile.
            if (path_exists(p)) return p;
        }
        if (auto p = profile()) candidate = *p / ".cursor" / "mcp.json";
    } else if (id == "vscode") {
        if (auto r = roaming()) candidate = *r / "Code" / "User" / "settings.json";
    }
    // A default is returned only if it exists.
    if (candidate && path_exists(*candidate)) return candidate;
    return std::nullopt;
}

const nlohmann::json* find_servers_object(const nlohmann::json& document, std::string_view id) {
    // Returns null for a null or non-object parent, so nested lookups chain without checks: a
    // missing outer key makes the inner lookup null too.
    auto member = [](const nlohmann::json* obj, const char* key) -> const nlohmann::json* {
        if (obj == nullptr || !obj->is_object()) return nullptr;
        auto it = obj->find(key);
        return it == obj->end() ? nullptr : &*it;
    };
    const nlohmann::json* servers = nullptr;
    if (id == "vscode")
        servers = member(member(&document, "mcp"), "servers");
    else if (id == "vscode_ws")
        servers = member(&document, "servers");
    else
        servers = member(&document, "mcpServers");
    // A servers value that is not an object, such as an array, counts as absent.
    return servers != nullptr && servers->is_object() ? servers : nullptr;
}

nlohmann::json* find_server_entry(nlohmann::json& document, std::string_view id, std::string_view name) {
    // Casting away const is sound here because the document passed in is non-const, and it lets
    // one lookup serve both functions.
    auto* servers = const_cast<nlohmann::json*>(find_servers_object(document, id));
    if (servers == nullptr) return nullptr;
    auto it = servers->find(std::string(name));
    // An entry that is not an object yields null, just like a missing one.
    return it != servers->end() && it->is_object() ? &*it : nullptr;
}

}  // namespace corvid::client_config
