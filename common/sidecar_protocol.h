#pragma once

// The names the back end and corvid-sidecar must agree on: the HTTP API's
// header and routes, the environment the sidecar is started with, the live
// feed's frame types and the trace database's default file name. Both
// programs take them from here; neither types them itself.

#include <csignal>
#include <cstdint>
#include <string_view>

namespace corvid::sidecar_protocol {

// The shared token every API request and the live feed carry.
inline constexpr std::string_view auth_header = "X-Auth-Token";
// The per-run secret of our own capture processes' records on /inject.
inline constexpr std::string_view capture_secret_header = "X-Corvid-Capture-Secret";
// On each of a capture process's posts to route::inject: the records it
// gave up on since it started (its queue was full, or they were left when
// it ended), not those serve refused: an id of the
// process's own, a space and the count in decimal. serve keeps the latest
// count of each and tells the feed their sum (frame::store's `dropped`).
inline constexpr std::string_view capture_dropped_header = "X-Corvid-Capture-Dropped";
// A capture process's challenge to serve (on route::capture_proof): 64
// hexadecimal digits, which serve answers with an HMAC under the secret.
inline constexpr std::string_view capture_challenge_header = "X-Corvid-Capture-Challenge";
// The back end's challenge to serve (on route::token_proof), in the same
// form, which serve answers with an HMAC under its token of the challenge
// and the connection's two ends (common/listener_proof.h). Only a serve
// that answers it gets the token on that connection.
inline constexpr std::string_view token_challenge_header = "X-Corvid-Token-Challenge";

// Environment variables the sidecar reads.
inline constexpr std::string_view auth_token_env = "CRVD_AUTH_TOKEN";
inline constexpr std::string_view parent_pid_env = "CRVD_PARENT_PID";
// The aggregator API key: kept off command lines, which other local users
// can read.
inline constexpr std::string_view relay_api_key_env = "CRVD_RELAY_API_KEY";
// One "Name: value" header for the MCP server that discover and call-tool
// reach (the server's API key), in place of "--header".
inline constexpr std::string_view mcp_header_env = "CRVD_MCP_HEADER";
inline constexpr std::string_view inject_origins_env = "CRVD_INJECT_ORIGINS";
inline constexpr std::string_view capture_secret_env = "CRVD_CAPTURE_SECRET";
// The whole upstream and relay URLs when they carry user information or a
// query (credentials), which must not show on a command line.
inline constexpr std::string_view upstream_url_env = "CRVD_UPSTREAM_URL";
inline constexpr std::string_view relay_url_env = "CRVD_RELAY_URL";
// Every variable of ours starts with this; none is handed to an MCP server
// the sidecar starts.
inline constexpr std::string_view env_prefix = "CRVD_";

// A line on an HTTP intercept's standard input: serve now listens on the
// port (decimal) that follows this text, and the intercept's records go
// there from now on.
inline constexpr std::string_view serve_moved_line = "ws-inject ";

// The signal that has an HTTP intercept hand its port over to a successor
// of ours and end, leaving the client's file to the back end. SIGTERM,
// SIGINT and SIGHUP end it too, but then (no window of ours running) it
// puts the server's entry in the client's file back first.
inline constexpr int hand_over_signal = SIGUSR1;

// The serve sidecar's routes on 127.0.0.1.
namespace route {
inline constexpr std::string_view live_feed = "/ws";
inline constexpr std::string_view inject = "/inject";
inline constexpr std::string_view inject_batch = "/inject-batch";
inline constexpr std::string_view rotate_token = "/rotate-token";
inline constexpr std::string_view sessions = "/sessions";
inline constexpr std::string_view session_results = "/session-results";
inline constexpr std::string_view delete_session = "/delete-session";
inline constexpr std::string_view replay = "/replay";
inline constexpr std::string_view conformance = "/conformance";
// Where a capture process asks serve to prove that it holds the capture
// secret, before it sends a record (no token).
inline constexpr std::string_view capture_proof = "/capture-proof";
// Where the back end asks serve to prove that it holds the token (no token).
inline constexpr std::string_view token_proof = "/token-proof";
// Every OAuth route starts with this.
inline constexpr std::string_view oauth_prefix = "/oauth/";
inline constexpr std::string_view oauth_configure = "/oauth/configure";
inline constexpr std::string_view oauth_status = "/oauth/status";
inline constexpr std::string_view oauth_clear = "/oauth/clear";
inline constexpr std::string_view oauth_refresh = "/oauth/refresh";
// Where the browser comes back after an authorization (no token).
inline constexpr std::string_view oauth_callback = "/oauth/callback";
}  // namespace route

// The "type" of a live-feed frame: {"type": …, "data": …}.
namespace frame {
inline constexpr std::string_view trace = "trace";
inline constexpr std::string_view replay_result = "replay_result";
// The mutual proof of a feed opened without ?token= (the page's), before
// any record: the page's {"type":"hello","nonce":Np}, serve's
// {"type":"challenge","nonce":Ns,"proof":…feed_serve…}, the page's
// {"type":"answer","proof":…feed_page…}, serve's {"type":"ready"}. Both
// proofs are listener_proof(label, token, Np, Ns, ""); the token itself
// never goes over the socket.
inline constexpr std::string_view hello = "hello";
inline constexpr std::string_view challenge = "challenge";
inline constexpr std::string_view answer = "answer";
inline constexpr std::string_view ready = "ready";
// serve's word on its store, to every feed client: at once when storing
// starts failing, as the count grows (a few a second at most), and when it
// works again, and as capture processes say they gave records up:
// {"type":"store","data":{"ok":…,"error":…,"lost":n,"dropped":m}}, `lost`
// the records this serve could not store since it started, `dropped` those
// capture processes gave up on before they reached it
// (capture_dropped_header). A client that joins while storing fails, or
// after records were dropped, is told at once.
inline constexpr std::string_view store = "store";
}  // namespace frame

// The trace database's file in the application data folder when no path is
// set.
inline constexpr std::string_view default_db_file_name = "mcp-traces.db";

// The serve sidecar's port when the settings name none.
inline constexpr std::uint16_t default_ws_port = 8765;

// serve's last line on standard error when another program holds its port
// (after its wait for the port to come free): this text with the port in
// decimal in place of "{}", and nothing else on the line. The supervisor
// takes it as the reason serve stopped and shows it to the user as it is.
inline constexpr std::string_view port_in_use_format = "port {} is in use by another program";

// serve's exit code when its trace store cannot be opened or written (read
// only, full, damaged): another start would fail the same way. Its line
// before it starts with store_unusable_prefix: "trace store {path}: {error}".
inline constexpr int store_unusable_exit_code = 3;
inline constexpr std::string_view store_unusable_prefix = "trace store ";

}  // namespace corvid::sidecar_protocol
