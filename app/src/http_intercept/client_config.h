#pragma once

// The AI clients' configuration files as the HTTP intercepts use them:
// where each client keeps its file, and the rewrite of one server's `url`
// to a local proxy and back (common/url_intercept.h, shared with the
// proxy, which puts its own entry back when it ends with no window of ours
// running).

#include "common/client_config.h"
#include "common/client_files.h"
#include "common/url_intercept.h"

namespace corvid::http_intercept {

// Where each client keeps its file, shared with the sidecar's scan.
using client_config::claude_desktop_config_path;
using client_config::client_label_for;
using client_config::find_server_entry;
using client_config::resolve_client_config;
using client_config::url_stash_key;
// One read-modify-write of a client's file at a time, shared with the stdio
// intercept and the proxies; each rewrite builds on what the client last
// wrote.
using client_files::lock_config_file;

using url_intercept::is_yaml_config;
using url_intercept::names_local_port;
using url_intercept::patch_client_config;
using url_intercept::put_back_own_entry;
using url_intercept::PutBack;
using url_intercept::revert_http_intercept;
using url_intercept::revert_stale_stashes;
namespace yaml = url_intercept::yaml;

}  // namespace corvid::http_intercept
