#pragma once

// The clients' files put right from their own stash: an address of ours
// (`__corvid_url` beside a `url` of one of our proxies) whose proxy no
// longer runs is put back, whatever the list file says, also when the list
// is gone or cut short.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http_intercept/intercept_state.h"

namespace corvid::http_intercept {

namespace fs = std::filesystem;

// Told to the page ({"message"}) when the list file could not be read.
inline constexpr const char* list_unreadable_event = "http-intercepts-unreadable";

// The list file as the restore reads it. A list that does not parse is
// moved aside to "http-intercepts.json.corrupt" and `problem` says so for
// the user; the paths it still names are in `salvaged_paths`.
struct ListRead {
    std::vector<HttpInterceptEntry> entries;
    std::vector<std::string> salvaged_paths;
    std::optional<std::string> problem;
};
ListRead read_list_for_restore(const fs::path& list);

// Every existing file that may hold a stash of ours: each AI client's own
// file, the files the list names (with the servers it names there, which is
// all a YAML file is searched for) and the salvaged paths.
struct StashedFile {
    fs::path path;
    std::vector<std::string> servers;
};
std::vector<StashedFile> files_that_may_hold_stashes(const std::vector<HttpInterceptEntry>& listed,
                                                     const std::vector<std::string>& salvaged_paths = {});

// A file's path with its links and dots resolved: the same text for every
// spelling of one file.
std::string same_file_text(const fs::path& path);

// The running intercepts by (same_file_text of their file, server name).
using RunningIntercepts = std::set<std::pair<std::string, std::string>>;
RunningIntercepts running_intercepts(const std::vector<HttpInterceptEntry>& entries);

// Puts back every stash whose intercept is not running. One line per
// server put back and per file that could not be, each with its
// "[http-intercept:{server}] " or "[http-intercept] " prefix.
std::vector<std::string> repair_stale_stashes(const std::vector<StashedFile>& files, const RunningIntercepts& running);

}  // namespace corvid::http_intercept
