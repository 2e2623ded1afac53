#include "intercept/stdio_intercept.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/client_config.h"
#include "common/client_files.h"
#include "common/json_limits.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "sidecar/sidecar_command.h"

namespace corvid::intercept {
namespace {

using nlohmann::json;

IpcJson path_text(const std::optional<fs::path>& path) {
    if (!path) return nullptr;
    return common::utf8_lossy(path->string());
}

IpcJson text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

IpcJson intercept_result(bool ok, std::string message, const std::optional<fs::path>& config_path = std::nullopt,
                         const std::optional<std::string>& sidecar_path = std::nullopt,
                         const std::optional<std::string>& proxy_cmd = std::nullopt) {
    IpcJson r = IpcJson::object();
    r["ok"] = ok;
    r["message"] = std::move(message);
    r["config_path"] = path_text(config_path);
    r["sidecar_path"] = text_or_null(sidecar_path);
    r["proxy_cmd"] = text_or_null(proxy_cmd);
    return r;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The backup's bytes exactly as they are (bounded like the file itself).
Result<std::string> read_bytes(const fs::path& path) { return client_config::read_config_file(path); }

// The server names of "mcpServers", sorted by byte order.
std::string server_names(const json& servers) {
    std::vector<std::string> names;
    for (auto it = servers.begin(); it != servers.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return joined;
}

// Keeps what a stash key already holds: after a second patch the stash
// still names the server's own command, not our sidecar.
void stash(json& entry, std::string_view stash_key, std::string_view key) {
    const std::string s(stash_key);
    if (entry.contains(s)) return;
    auto it = entry.find(std::string(key));
    entry[s] = it == entry.end() ? json(nullptr) : *it;
}

void unstash(json& entry, std::string_view stash_key, std::string_view key) {
    auto it = entry.find(std::string(stash_key));
    if (it == entry.end()) return;
    json old = *it;
    entry.erase(it);
    if (old.is_null())
        entry.erase(std::string(key));
    else
        entry[std::string(key)] = std::move(old);
}

// The entry's `env` as the user had it, with the proxy's variables over it;
// the user's own stays in the stash. Without variables of ours, an `env`
// we changed in an earlier patch goes back to the user's.
void set_proxy_env(json& entry, const std::vector<std::pair<std::string, std::string>>& ours) {
    const std::string stash_key(env_stash_key);
    if (ours.empty()) {
        unstash(entry, env_stash_key, "env");
        return;
    }
    auto stashed = entry.find(stash_key);
    json env = stashed != entry.end() ? *stashed : entry.value("env", json(nullptr));
    if (stashed == entry.end()) entry[stash_key] = env;
    if (!env.is_object()) env = json::object();
    for (const auto& [name, value] : ours) env[name] = value;
    entry["env"] = std::move(env);
}

// A value as one word of a POSIX shell line: as it is when it holds only
// characters no shell treats specially, else between single quotes.
std::string shell_word(std::string_view value) {
    constexpr std::string_view punctuation = "%+,-./:=@_";
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || punctuation.find(c) != std::string_view::npos;
    });
    if (plain) return std::string(value);
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool has_stash(const json& entry) {
    return entry.is_object() &&
           (entry.contains(std::string(command_stash_key)) || entry.contains(std::string(args_stash_key)) ||
            entry.contains(std::string(env_stash_key)) || entry.contains(std::string(mode_stash_key)));
}

// Whether our patch put relay credentials into the entry's `env`.
bool carries_credentials(const json& entry) {
    if (!has_stash(entry)) return false;
    auto env = entry.find("env");
    if (env == entry.end() || !env->is_object()) return false;
    return env->contains(std::string(sidecar_protocol::relay_url_env)) ||
           env->contains(std::string(sidecar_protocol::relay_api_key_env));
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 0777); }

// The file's own mode as an entry keeps it ("0644"), if one does.
std::optional<mode_t> stashed_mode(const json& servers) {
    if (!servers.is_object()) return std::nullopt;
    for (const auto& entry : servers) {
        if (!entry.is_object()) continue;
        auto it = entry.find(std::string(mode_stash_key));
        if (it == entry.end() || !it->is_string()) continue;
        const std::string& text = it->get_ref<const std::string&>();
        if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos) continue;
        return static_cast<mode_t>(std::stoul(text, nullptr, 8)) & 0777;
    }
    return std::nullopt;
}

std::optional<mode_t> file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 0777;
}

// Whether two texts are the same JSON document (false when either is not one).
bool same_document(const std::string& a, const std::string& b) {
    if (corvid::json::nested_too_deep(a) || corvid::json::nested_too_deep(b)) return false;
    try {
        return json::parse(a) == json::parse(b);
    } catch (const json::exception&) {
        return false;
    }
}

// The mode an entry of the document's "mcpServers" keeps, if any.
std::optional<mode_t> stashed_mode_of(const std::string& text) {
    json document = corvid::json::parse_or_discarded(text);
    if (!document.is_object()) return std::nullopt;
    auto servers = document.find("mcpServers");
    return servers == document.end() ? std::nullopt : stashed_mode(*servers);
}

// The document with every stashed entry put back, or none when it has no
// stash (or is not one JSON document).
std::optional<std::string> reverted_document(const std::string& text) {
    // A document nested too deep could not be written back.
    if (corvid::json::nested_too_deep(text)) return std::nullopt;
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_object()) return std::nullopt;
    bool reverted = false;
    for (auto& entry : *servers) {
        if (!has_stash(entry)) continue;
        unstash(entry, command_stash_key, "command");
        unstash(entry, args_stash_key, "args");
        unstash(entry, env_stash_key, "env");
        entry.erase(std::string(mode_stash_key));
        reverted = true;
    }
    if (!reverted) return std::nullopt;
    try {
        return client_files::pretty_json(document);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

fs::path claude_desktop_backup_path(const fs::path& config) {
    fs::path backup = config;
    backup.replace_extension("json.corvid-bak");
    return backup;
}

Result<std::string> resolve_sidecar_path(std::chrono::milliseconds time_limit) {
    auto command = supervisor::sidecar_command();
    if (!command) return make_error(command.error());
    command->args = {"get-sidecar-path"};
    auto output = common::run_to_completion(*command, time_limit);
    if (!output) return make_error(output.error());
    if (output->timed_out) return make_error(mcp_client::time_limit_message(time_limit));
    const std::string text = common::utf8_lossy(output->stdout_bytes);
    json answer;
    try {
        answer = json::parse(common::trim_ascii_space(text));
    } catch (const json::exception& e) {
        return make_error(fmt::format("parse: {}", e.what()));
    }
    if (!answer.is_object()) return make_error("sidecar returned no path");
    auto path = answer.find("path");
    if (path == answer.end() || !path->is_string()) return make_error("sidecar returned no path");
    return path->get<std::string>();
}

StdioProxyCommand stdio_proxy_command(const StdioProxyOptions& o) {
    common::Command command;
    command.args = {"stdio",
                    "--cmd",
                    o.original_cmd,
                    "--ws-inject",
                    std::to_string(o.ws_port.value_or(sidecar_protocol::default_ws_port)),
                    "--server-name=" + o.server_name,
                    "--client=claude_desktop"};
    if (o.db_path) command.args.insert(command.args.end(), {"--db", *o.db_path});
    if (o.relay_url) supervisor::add_url_flag(command, "--relay-url", sidecar_protocol::relay_url_env, *o.relay_url);
    if (auto key = o.relay_key()) command.env.emplace_back(sidecar_protocol::relay_api_key_env, *key);
    return {std::move(command.args), std::move(command.env)};
}

std::string proxy_command_line(std::string_view sidecar_path, const StdioProxyOptions& options) {
    const StdioProxyCommand command = stdio_proxy_command(options);
    std::string line;
    for (const auto& [name, value] : command.env) line += fmt::format("{}={} ", name, shell_word(value));
    line += fmt::format("\"{}\"", sidecar_path);
    for (const auto& a : command.args) line += " " + a;
    return line;
}

Result<IpcJson> intercept_start(const StdioProxyOptions& options, std::chrono::milliseconds time_limit) {
    auto sidecar_path = resolve_sidecar_path(time_limit);
    if (!sidecar_path)
        return intercept_result(false, fmt::format("Could not resolve sidecar path: {}", sidecar_path.error()));
    const StdioProxyCommand proxy = stdio_proxy_command(options);
    const std::string proxy_cmd = proxy_command_line(*sidecar_path, options);

    auto config = client_config::claude_desktop_config_path();
    if (!config)
        return intercept_result(false, "Auto-patch is only supported on Windows and macOS.", std::nullopt,
                                *sidecar_path, proxy_cmd);
    if (!path_exists(*config))
        return intercept_result(false,
                                fmt::format("Claude Desktop config not found at {}. Manual command copied — paste "
                                            "it into your MCP config.",
                                            common::utf8_lossy(config->string())),
                                config, *sidecar_path, proxy_cmd);

    // The backup holds the file as it was before our first patch; a later
    // patch leaves it alone. It is written from the first read (a rewrite
    // that must build on the client's newer version does not write it
    // again), and removed again when the patch does not land.
    const fs::path backup = claude_desktop_backup_path(*config);
    const bool backup_is_ours = !path_exists(backup);
    std::optional<std::string> backup_failure;
    auto done = client_files::rewrite_config_file(
        *config,
        [&](const Result<std::string>& current) -> client_files::Change {
            using client_files::Change;
            if (!current) return Change::refuse(fmt::format("read config: {}", current.error()));
            if (!common::utf8_valid(*current)) {
                // Cut inside its last character: perhaps half-written.
                const bool cut = common::first_invalid_utf8(*current) + 4 > current->size();
                const std::string why = "read config: stream did not contain valid UTF-8";
                return cut ? Change::not_parsed(why) : Change::refuse(why);
            }
            const std::string& text = *current;
            // Refused before it is read: the rewrite could not write it back.
            if (corvid::json::nested_too_deep(text))
                return Change::refuse(fmt::format("parse config: {}", corvid::json::too_deep_message));
            json document;
            try {
                document = json::parse(text);
            } catch (const json::exception& e) {
                return Change::not_parsed(fmt::format("parse config: {}", e.what()));
            }
            auto servers = document.is_object() ? document.find("mcpServers") : document.end();
            if (!document.is_object() || servers == document.end() || !servers->is_object())
                return Change::refuse("Config has no 'mcpServers' key");
            auto entry = servers->find(options.server_name);
            if (entry == servers->end())
                return Change::refuse(fmt::format("Server '{}' not found in Claude Desktop config. Available: {}",
                                                  options.server_name, server_names(*servers)));
            if (!entry->is_object() && !entry->is_null())
                return Change::refuse(fmt::format("Server '{}' entry is not an object", options.server_name));

            if (backup_is_ours && !path_exists(backup)) {
                common::AtomicWriteOptions private_backup;
                private_backup.new_file_mode = 0600;
                auto copied = common::atomic_write(backup, text, private_backup);
                if (!copied) return Change::refuse(fmt::format("backup: {}", copied.error()));
            }

            if (entry->is_null()) *entry = json::object();
            stash(*entry, command_stash_key, "command");
            stash(*entry, args_stash_key, "args");
            (*entry)["command"] = *sidecar_path;
            (*entry)["args"] = proxy.args;
            set_proxy_env(*entry, proxy.env);

            // While an entry carries relay credentials the file is its
            // owner's alone; its own mode waits in those entries and comes
            // back once none does (or at the put-back).
            const std::optional<mode_t> own = [&] {
                auto kept = stashed_mode(*servers);
                return kept ? kept : file_mode(*config);
            }();
            bool private_file = false;
            for (auto& e : *servers) {
                if (!e.is_object()) continue;
                if (carries_credentials(e) && own) {
                    e[std::string(mode_stash_key)] = mode_text(*own);
                    private_file = true;
                } else {
                    e.erase(std::string(mode_stash_key));
                }
            }
            std::optional<mode_t> mode = private_file ? std::optional<mode_t>(0600) : own;
            try {
                return Change::write(client_files::pretty_json(document), mode);
            } catch (const json::exception& e) {
                return Change::refuse(fmt::format("serialize config: {}", e.what()));
            }
        },
        [&] {
            client_files::RewriteOptions o;
            o.write_failure_form = "write config: {}";
            o.holds = [&](const std::string& text) -> std::optional<bool> {
                json document = corvid::json::parse_or_discarded(text);
                if (document.is_discarded()) return std::nullopt;
                const json* entry = document.is_object() ? &document : nullptr;
                for (const char* key : {"mcpServers", options.server_name.c_str()}) {
                    if (entry == nullptr || !entry->is_object() || !entry->contains(key)) return false;
                    entry = &entry->at(key);
                }
                return entry->is_object() && entry->value("command", json()) == *sidecar_path &&
                       entry->value("args", json()) == proxy.args;
            };
            return o;
        }());
    if (!done) {
        std::error_code ec;
        if (backup_is_ours) fs::remove(backup, ec);
        return make_error(done.error());
    }
    return intercept_result(
        true, fmt::format("Config patched. Restart Claude Desktop to begin capturing '{}'.", options.server_name),
        config, *sidecar_path, proxy_cmd);
}

Result<void> put_back_claude_desktop_config(const fs::path& config, const fs::path& backup) {
    // Nothing changed beside our patch: the user's own bytes (their layout
    // and key order) come back, not our serialisation of the same document.
    auto saved = read_bytes(backup);
    auto done = client_files::rewrite_config_file(
        config,
        [&](const Result<std::string>& current) -> client_files::Change {
            using client_files::Change;
            std::optional<std::string> restored;
            std::optional<mode_t> own_mode;
            if (current) {
                // Left as it is: neither our patch nor the backup can be
                // told apart in a file that cannot be walked.
                if (corvid::json::nested_too_deep(*current))
                    return Change::refuse(fmt::format("parse config: {}", corvid::json::too_deep_message));
                // A file its client is writing just now is read again
                // before the backup stands in for it.
                if (!common::utf8_valid(*current) || corvid::json::parse_or_discarded(*current).is_discarded()) {
                    if (!saved) return Change::not_parsed(saved.error());
                    Change later = Change::not_parsed("parse config: the file is not JSON");
                    later.otherwise = *saved;
                    return later;
                }
                restored = reverted_document(*current);
                own_mode = stashed_mode_of(*current);
            }
            // A file that holds nothing of ours is newer than the backup
            // and stays as it is.
            if (current && !restored) return Change::keep();
            if (restored && saved && same_document(*restored, *saved)) restored = *saved;
            if (!restored) {
                if (!saved) return Change::refuse(saved.error());
                restored = *saved;
            }
            return Change::write(std::move(*restored), own_mode);
        },
        [&saved] {
            client_files::RewriteOptions o;
            o.write_failure_form = "{}";
            // The backup's own bytes are the file put back, whether or not
            // they parse.
            o.holds = [&saved](const std::string& text) -> std::optional<bool> {
                if (saved && text == *saved) return true;
                json document = corvid::json::parse_or_discarded(text);
                if (document.is_discarded()) return std::nullopt;
                auto servers = document.is_object() ? document.find("mcpServers") : document.end();
                if (servers == document.end() || !servers->is_object()) return true;
                return std::none_of(servers->begin(), servers->end(), [](const json& e) { return has_stash(e); });
            };
            return o;
        }());
    if (!done) return done;
    std::error_code ec;
    fs::remove(backup, ec);
    return {};
}

Result<IpcJson> intercept_stop(const std::string& server_name) {
    auto config = client_config::claude_desktop_config_path();
    if (!config) return intercept_result(false, "Unsupported platform");
    const fs::path backup = claude_desktop_backup_path(*config);
    if (!path_exists(backup))
        return intercept_result(false, "No backup found — config may not have been patched by Corvid.", config);
    auto restored = put_back_claude_desktop_config(*config, backup);
    if (!restored) return make_error(fmt::format("restore: {}", restored.error()));
    return intercept_result(
        true, fmt::format("Config restored. Restart Claude Desktop to stop capturing '{}'.", server_name), config);
}

}  // namespace corvid::intercept
