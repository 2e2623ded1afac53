// The back-end commands the page calls: argument object in, JSON value out.
// Argument keys are camelCase; record keys are snake_case as the back end writes them.
import type { TraceRecord } from "./feed";

export interface ManualServer {
  name: string;
  url: string;
  api_key?: string | null;
}

export interface Settings {
  ws_port: number;
  db_path?: string | null;
  theme: "dark" | "light" | "system";
  auto_replay: boolean;
  scan_folders?: string[];
  manual_servers?: ManualServer[];
  server_api_keys?: Record<string, string>;
  aggregator_url?: string | null;
  aggregator_api_key?: string | null;
  start_with_os?: boolean;
  minimize_to_tray?: boolean;
  close_to_tray?: boolean;
}

export interface SidecarAuth {
  token: string;
  port: number;
  /** Why serve last stopped for good, until a serve proves itself (the sidecar-dead reason). */
  stopped?: string;
}

export interface GetTracesResult {
  ok: boolean;
  traces?: TraceRecord[];
  count?: number;
  error?: string | null;
}

/** A replay accepted ({ok, trace_id}); a refusal may come back as a value too ({ok:false, error}). */
export interface ReplayReply {
  ok?: boolean;
  trace_id?: number;
  error?: string;
}

export interface DbSession {
  session_id: string;
  has_tools: boolean;
  has_caps: boolean;
}

export interface DbSessionsReply {
  sessions?: DbSession[];
}

export interface SessionResultsReply {
  /** The latest tools/list result object, whose `tools` holds the array. */
  tools?: Record<string, unknown> | null;
  capabilities?: Record<string, unknown> | null;
}

export interface ConformanceFinding {
  severity: string;
  code: string;
  message: string;
  session_id?: string | null;
  trace_id?: number | null;
}

export interface ConformanceReply {
  passed?: boolean;
  error_count?: number;
  warning_count?: number;
  findings?: ConformanceFinding[];
  skipped?: number;
}

// The MCP suite panel's commands: scans, one-shot runs, intercepts and the proxy mode.

/** One MCP server as a scan reports it, or as the page builds it. */
export interface ScannedServer {
  id: string;
  name: string;
  type: "stdio" | "http" | "remote" | string;
  url?: string | null;
  cmd?: string | null;
  api_key?: string;
  source: string;
  source_label: string;
  config_path?: string | null;
  is_intercepted?: boolean;
  original_url?: string | null;
  has_env_secrets: boolean;
  env_keys: string[];
}

export interface McpScanResult {
  ok: boolean;
  error?: string | null;
  config_servers?: ScannedServer[];
  folder_servers?: ScannedServer[];
  http_servers?: ScannedServer[];
  scan_ms?: number;
}

export interface McpTool {
  name: string;
  description?: string;
  inputSchema?: JsonSchema;
}

export interface JsonSchema {
  type?: string;
  properties?: Record<string, JsonSchema>;
  required?: string[];
  enum?: unknown[];
  default?: unknown;
  description?: string;
}

export interface McpDiscovery {
  ok: boolean;
  error?: string | null;
  server_info?: { name?: string; version?: string } | null;
  tools?: McpTool[];
}

export interface McpCallResult {
  ok: boolean;
  result?: unknown;
  error?: string | null;
}

/** Where a one-shot run reaches its server. */
export interface McpTarget {
  url?: string | null;
  cmd?: string | null;
  apiKey?: string;
}

export interface HttpInterceptEntry {
  server_name: string;
  source: string;
  config_path?: string | null;
  proxy_url: string;
  proxy_port?: number;
  original_url: string;
  client_label: string;
  proxy_pid?: number | null;
  /** How its proxy fared in this run: restarts, how the last run ended, and why it is no longer restarted. */
  restarts?: number;
  last_exit?: string | null;
  stopped?: string | null;
}

export interface HttpInterceptStartResult {
  ok: boolean;
  message: string;
  proxy_url?: string | null;
  config_path?: string | null;
}

export interface ProxyStatus {
  running: boolean;
  mode: string | null;
  summary: string | null;
}

type NoArgs = Record<string, never>;

// The aggregator's deployment on this machine.
export interface DockerStatus {
  installed: boolean;
  running: boolean;
  version: string;
}

export interface DeployConfig {
  port: number;
  api_key: string;
  pg_password: string;
  image: string | null;
}

export interface DeployResult {
  log: string;
  api_key: string;
}

// The sidecar's OAuth client, through the back end.
export interface OAuthConfig {
  grant_type: string;
  client_id: string;
  client_secret: string;
  auth_url: string;
  token_url: string;
  scopes: string[];
  redirect_uri: string;
}

export interface OAuthReply {
  ok?: boolean;
  error?: string | null;
}

export interface OAuthStatus {
  config?: {
    grant_type?: string | null;
    client_id?: string | null;
    auth_url?: string | null;
    token_url?: string | null;
    scopes?: string[] | string | null;
    redirect_uri?: string | null;
  } | null;
  has_token?: boolean;
  has_refresh_token?: boolean;
  expires_at?: number | null;
  is_expired?: boolean;
  scope?: string | null;
  token_type?: string | null;
  decoded_payload?: unknown;
  decoded_header?: unknown;
}

export interface CommandMap {
  get_settings: { args: NoArgs; result: Settings };
  set_settings: { args: { settings: Settings }; result: null };
  get_sidecar_auth: { args: NoArgs; result: SidecarAuth };
  get_recent_traces: { args: { limit: number; dbPath?: string }; result: GetTracesResult };
  get_sidecar_path: { args: NoArgs; result: { path: string } };
  delete_session: { args: { sessionId: string }; result: number };
  replay_trace: { args: { traceId: unknown }; result: ReplayReply };
  export_trace: {
    args: { payload: string; format: "jsonl" | "otel"; defaultName: string };
    result: null;
  };
  oauth_open_browser: { args: { url: string }; result: null };
  download_and_install_update: { args: NoArgs; result: null };
  // The trace store's sessions, their schemas and the conformance report;
  // the replies are the sidecar's, read defensively by their callers.
  list_db_sessions: { args: NoArgs; result: DbSessionsReply };
  session_results: { args: { sessionId: string }; result: SessionResultsReply };
  check_conformance: { args: { sessionId: string }; result: ConformanceReply };
  // Commands whose callers arrive with later panels; typed loosely until then.
  // The OAuth debugger's and the aggregator wizard's.
  oauth_configure: { args: { config: OAuthConfig }; result: OAuthReply & { auth_url?: string | null } };
  oauth_get_status: { args: NoArgs; result: OAuthReply & { status?: OAuthStatus | null } };
  oauth_clear: { args: NoArgs; result: unknown };
  oauth_refresh: { args: NoArgs; result: OAuthReply };
  aggregator_docker_status: { args: NoArgs; result: DockerStatus };
  aggregator_deploy: { args: { config: DeployConfig }; result: DeployResult };
  aggregator_down: { args: NoArgs; result: unknown };
  aggregator_health: { args: { url: string }; result: boolean };
  aggregator_lan_ips: { args: NoArgs; result: string[] };
  // The MCP suite panel's.
  get_proxy_status: { args: NoArgs; result: ProxyStatus };
  start_http_proxy: { args: { upstream: string; port: number }; result: ProxyStatus };
  stop_proxy: { args: NoArgs; result: null };
  mcp_scan: { args: { folders?: string[]; wsPort?: number }; result: McpScanResult };
  mcp_discover: { args: McpTarget & { wsPort?: number }; result: McpDiscovery };
  mcp_call_tool: {
    args: McpTarget & { toolName: string; arguments: unknown; wsPort: number };
    result: McpCallResult;
  };
  list_http_intercepts: { args: NoArgs; result: HttpInterceptEntry[] };
  http_intercept_start: {
    args: { serverName: string; url: string; source: string; configPath: string | null; wsPort: number };
    result: HttpInterceptStartResult;
  };
  http_intercept_stop: { args: { key: string }; result: { message: string } };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]["args"];
export type CommandResult<K extends CommandName> = CommandMap[K]["result"];

// The back end's events and their payloads.
export interface EventMap {
  "sidecar-dead": { reason: string; status?: unknown };
  "sidecar-unproven": { reason: string; port: number };
  "sidecar-ready": { port: number };
  "update-available": { version: string; notes: string };
  // A file the page offered as a download was saved, or could not be.
  "download-saved": { name: string; path: string };
  "download-failed": { name: string; error: string };
  // http-intercepts.json could not be read at start: what became of it.
  "http-intercepts-unreadable": { message: string };
}
