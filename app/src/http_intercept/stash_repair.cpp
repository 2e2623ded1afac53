/*
 * Reads the intercept list for a restore, gathers every existing file that could hold one of our
 * stashes, and puts back each stash whose intercept is not in the running set.
 * read_list_for_restore returns the parsed entries, or, for a list that will not read or parse,
 * the config_path texts still legible in it and a message for the user.
 * files_that_may_hold_stashes merges those paths with the clients' known files. running_intercepts
 * and repair_stale_stashes then key everything by same_file_text, so two spellings of one file
 * meet.
 */
#include "http_intercept/stash_repair.h"

#include <cstdio>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "common/client_config.h"
#include "common/paths.h"
#include "http_intercept/client_config.h"
#include "http_intercept/intercepts.h"

namespace corvid::http_intercept {

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The `config_path` texts still legible in a list cut short or damaged.
std::vector<std::string> legible_paths(const std::string& text) {
    // The captured value keeps its quotes and backslash escapes so the JSON parser decodes it into
    // the real path; a value that still fails to parse is skipped rather than failing the salvage.
    static const std::regex field(R"re("config_path"\s*:\s*("(?:[^"\\]|\\.)*"))re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it) {
        auto value = nlohmann::json::parse((*it)[1].str(), nullptr, false);
        if (value.is_string()) out.push_back(value.get<std::string>());
    }
    return out;
}

}  // namespace

ListRead read_list_for_restore(const fs::path& list) {
    ListRead out;
    std::error_code ec;
    // A list that does not exist is no problem: empty entries, no salvaged paths and no message.
    if (!fs::exists(list, ec)) return out;
    auto text = client_config::read_config_file(list);
    Result<std::vector<HttpInterceptEntry>> entries =
        text ? parse_http_intercepts(*text) : Result<std::vector<HttpInterceptEntry>>(make_error(text.error()));
    if (entries) {
        out.entries = std::move(*entries);
        return out;
    }
    if (text) out.salvaged_paths = legible_paths(*text);
    fs::path aside = list;
    aside += ".corrupt";
    // Kept for a look, out of the way of the next save.
    fs::rename(list, aside, ec);
    out.problem = ec ? fmt::format(
                           "{} could not be read ({}) nor moved aside ({}); the intercepts it kept were not "
                           "restarted, and the clients' files were put back from their own stash",
                           list.string(), entries.error(), ec.message())
                     : fmt::format(
                           "{} could not be read ({}) and was kept as {}; the intercepts it kept were not "
                           "restarted, and the clients' files were put back from their own stash",
                           list.string(), entries.error(), aside.string());
    return out;
}

std::string same_file_text(const fs::path& path) {
    std::error_code ec;
    // The path need not exist, and the part that does is resolved; on any error the path's own
    // text is used, so it then matches only the same spelling.
    fs::path real = fs::weakly_canonical(path, ec);
    return (ec ? path : real).string();
}

RunningIntercepts running_intercepts(const std::vector<HttpInterceptEntry>& entries) {
    RunningIntercepts out;
    for (const auto& e : entries)
        if (e.config_path && !e.config_path->empty()) out.emplace(same_file_text(*e.config_path), e.server_name);
    return out;
}

std::vector<StashedFile> files_that_may_hold_stashes(const std::vector<HttpInterceptEntry>& listed,
                                                     const std::vector<std::string>& salvaged_paths) {
    // Keyed by same_file_text, so a client's file that the list also names appears once and
    // carries the list's server names; the map also orders the output by path text.
    std::map<std::string, std::vector<std::string>> files;
    auto add = [&](const std::optional<fs::path>& path, std::optional<std::string> server = std::nullopt) {
        // Absent paths and anything that is not a regular file (a deleted file, a directory) are
        // left out.
        if (!path || !is_file(*path)) return;
        auto& servers = files[same_file_text(*path)];
        if (server) servers.push_back(std::move(*server));
    };
    for (const char* id : {"claude_desktop", "claude_code", "cursor", "vscode"})
        add(client_config::resolve_client_config(id, std::nullopt));
    if (auto home = common::user_profile_dir()) add(*home / ".claude.json");
    add(client_config::claude_desktop_config_path());
    for (const auto& entry : listed)
        if (entry.config_path && !entry.config_path->empty()) add(fs::path(*entry.config_path), entry.server_name);
    for (const auto& path : salvaged_paths) add(fs::path(path));

    std::vector<StashedFile> out;
    for (auto& [path, servers] : files) out.push_back({path, std::move(servers)});
    return out;
}

std::vector<std::string> repair_stale_stashes(const std::vector<StashedFile>& files, const RunningIntercepts& running) {
    std::vector<std::string> lines;
    for (const auto& file : files) {
        const std::string path = file.path.string();
        const std::string same = same_file_text(file.path);
        auto reverted = revert_stale_stashes(
            file.path,
            [&](std::string_view server) {
                // The running set holds resolved paths, so this file's path is resolved once,
                // outside the predicate.
                return running.count({same, std::string(server)}) != 0;
            },
            file.servers);
        if (!reverted) {
            // A file that cannot be put back is reported and the loop goes on with the remaining
            // files.
            lines.push_back(fmt::format("[http-intercept] could not put {} back: {}", path, reverted.error()));
            continue;
        }
        for (const auto& server : *reverted)
            lines.push_back(
                fmt::format("[http-intercept:{}] {} pointed at a proxy that no longer runs: its address "
                            "is put back",
                            server, path));
    }
    return lines;
}

}  // namespace corvid::http_intercept
