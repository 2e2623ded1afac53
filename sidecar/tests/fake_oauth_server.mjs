// A small OAuth 2.0 authorisation server for the sidecar's OAuth tests and
// the window test (Node built-ins only). It checks what a careful server
// checks and refuses the rest with RFC 6749 errors:
//   GET  /authorize  the code grant with PKCE S256 only (response_type,
//                    client_id, redirect_uri, state, code_challenge and its
//                    method); answers 302 to redirect_uri with code and state
//   POST /token      form-encoded; a client with a secret authenticates with
//                    HTTP Basic only, a public one names client_id in the
//                    form; grants authorization_code (the verifier must
//                    match the challenge, the code serves once),
//                    client_credentials (clients with a secret) and
//                    refresh_token (the refresh token is replaced)
// Access tokens are JWTs (HS256 with a key of its own) that expire after
// `expiresIn` seconds. Test hooks: GET /_requests (every request, oldest
// first), GET /_issued (every token handed out), POST /_control
// {"expires_in": n}.
//
// As a program: node fake_oauth_server.mjs [--port P] [--client ID[=SECRET]]…
// [--expires-in N]; prints its port on standard output once listening and
// ends when its standard input ends.
import { createHash, createHmac, randomBytes } from "node:crypto";
import http from "node:http";
import { pathToFileURL } from "node:url";

const b64url = (buf) => Buffer.from(buf).toString("base64url");
// application/x-www-form-urlencoded decoding of one Basic credential half.
const formDecode = (s) => decodeURIComponent(s.replace(/\+/g, " "));

export async function startFakeOAuthServer({ port = 0, clients = { "corvid-test": "s3cret" }, expiresIn = 3600 } = {}) {
  const signingKey = randomBytes(32);
  const codes = new Map(); // code -> { clientId, redirectUri, challenge, scope, used }
  const refreshTokens = new Map(); // refresh token -> { clientId, scope }
  const requests = [];
  const issued = [];
  const state = { expiresIn };
  let base = "";

  const jwt = (clientId, scope, subject) => {
    const now = Math.floor(Date.now() / 1000);
    const header = b64url(JSON.stringify({ alg: "HS256", typ: "JWT", kid: "fake-1" }));
    const payload = b64url(
      JSON.stringify({ iss: base, sub: subject, aud: clientId, scope, iat: now, exp: now + state.expiresIn, jti: b64url(randomBytes(9)) }),
    );
    const signature = createHmac("sha256", signingKey).update(`${header}.${payload}`).digest("base64url");
    return `${header}.${payload}.${signature}`;
  };

  const send = (res, status, body, headers = {}) => {
    res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store", ...headers });
    res.end(JSON.stringify(body));
  };
  const oauthError = (res, status, error, description) => send(res, status, { error, error_description: description });

  // The client a token request authenticates as, or why it cannot.
  const authenticate = (req, form) => {
    const auth = req.headers.authorization ?? "";
    if (auth.startsWith("Basic ")) {
      const text = Buffer.from(auth.slice(6), "base64").toString("utf8");
      const colon = text.indexOf(":");
      if (colon < 0) return { error: "malformed Basic credentials" };
      const id = formDecode(text.slice(0, colon));
      const secret = formDecode(text.slice(colon + 1));
      if (!(id in clients) || clients[id] === null || clients[id] !== secret) return { error: "client authentication failed" };
      if (form.has("client_secret")) return { error: "the secret must not also be in the form" };
      return { id };
    }
    const id = form.get("client_id");
    if (!id || !(id in clients)) return { error: "unknown client" };
    if (clients[id] !== null) return { error: "this client must authenticate with HTTP Basic" };
    return { id };
  };

  const issue = (res, clientId, scope, subject, withRefresh) => {
    const body = { access_token: jwt(clientId, scope, subject), token_type: "Bearer", expires_in: state.expiresIn, scope };
    if (withRefresh) {
      body.refresh_token = b64url(randomBytes(24));
      refreshTokens.set(body.refresh_token, { clientId, scope, subject });
    }
    issued.push({ access_token: body.access_token, refresh_token: body.refresh_token ?? null });
    send(res, 200, body);
  };

  const token = (req, res, raw) => {
    if (!(req.headers["content-type"] ?? "").startsWith("application/x-www-form-urlencoded")) {
      return oauthError(res, 400, "invalid_request", "the body must be application/x-www-form-urlencoded");
    }
    const form = new URLSearchParams(raw);
    const client = authenticate(req, form);
    if (client.error) return oauthError(res, 401, "invalid_client", client.error);
    const grant = form.get("grant_type");
    if (grant === "authorization_code") {
      const entry = codes.get(form.get("code") ?? "");
      if (!entry || entry.clientId !== client.id) return oauthError(res, 400, "invalid_grant", "unknown authorization code");
      if (entry.used) return oauthError(res, 400, "invalid_grant", "the authorization code was already used");
      entry.used = true;
      if (form.get("redirect_uri") !== entry.redirectUri) return oauthError(res, 400, "invalid_grant", "redirect_uri does not match");
      const verifier = form.get("code_verifier") ?? "";
      if (!/^[A-Za-z0-9\-._~]{43,128}$/.test(verifier) || b64url(createHash("sha256").update(verifier).digest()) !== entry.challenge) {
        return oauthError(res, 400, "invalid_grant", "PKCE verification failed");
      }
      return issue(res, client.id, entry.scope, "user-1", true);
    }
    if (grant === "client_credentials") {
      if (clients[client.id] === null) return oauthError(res, 400, "unauthorized_client", "a public client has no client credentials");
      return issue(res, client.id, form.get("scope") ?? "", client.id, false);
    }
    if (grant === "refresh_token") {
      const entry = refreshTokens.get(form.get("refresh_token") ?? "");
      if (!entry || entry.clientId !== client.id) return oauthError(res, 400, "invalid_grant", "unknown refresh token");
      refreshTokens.delete(form.get("refresh_token"));
      return issue(res, client.id, entry.scope, entry.subject, true);
    }
    return oauthError(res, 400, "unsupported_grant_type", `grant_type ${grant} is not supported`);
  };

  const authorize = (res, url) => {
    const q = url.searchParams;
    const refuse = (why) => {
      res.writeHead(400, { "Content-Type": "text/plain" });
      res.end(why);
    };
    if (q.get("response_type") !== "code") return refuse("response_type must be code");
    if (!(q.get("client_id") in clients)) return refuse("unknown client");
    const redirectUri = q.get("redirect_uri");
    if (!redirectUri) return refuse("redirect_uri is required");
    if (!q.get("state")) return refuse("state is required");
    if (q.get("code_challenge_method") !== "S256" || !/^[A-Za-z0-9_-]{43}$/.test(q.get("code_challenge") ?? "")) {
      return refuse("PKCE with S256 is required");
    }
    const code = b64url(randomBytes(18));
    codes.set(code, { clientId: q.get("client_id"), redirectUri, challenge: q.get("code_challenge"), scope: q.get("scope") ?? "", used: false });
    const back = new URL(redirectUri);
    back.searchParams.set("code", code);
    back.searchParams.set("state", q.get("state"));
    res.writeHead(302, { Location: back.toString() });
    res.end();
  };

  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (c) => (raw += c));
    req.on("end", () => {
      const url = new URL(req.url, base);
      if (!url.pathname.startsWith("/_")) {
        requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body: raw });
      }
      if (req.method === "GET" && url.pathname === "/authorize") return authorize(res, url);
      if (req.method === "POST" && url.pathname === "/token") return token(req, res, raw);
      // A token endpoint whose answer never ends: a token of 1 MiB after 1 MiB.
      if (req.method === "POST" && url.pathname === "/endless-token") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.write('{"token_type":"Bearer","access_token":"');
        const piece = "t".repeat(1 << 20);
        const more = () => {
          while (res.write(piece));
          res.once("drain", more);
        };
        res.on("close", () => res.removeAllListeners("drain"));
        return more();
      }
      if (req.method === "GET" && url.pathname === "/_requests") return send(res, 200, requests);
      if (req.method === "GET" && url.pathname === "/_issued") return send(res, 200, issued);
      if (req.method === "POST" && url.pathname === "/_control") {
        const change = JSON.parse(raw || "{}");
        if (typeof change.expires_in === "number") state.expiresIn = change.expires_in;
        return send(res, 200, { ok: true });
      }
      send(res, 404, { error: "not_found" });
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    port: server.address().port,
    url: base,
    requests,
    issued,
    set expiresIn(n) {
      state.expiresIn = n;
    },
    async stop() {
      server.closeAllConnections();
      await new Promise((r) => server.close(() => r()));
    },
  };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const args = process.argv.slice(2);
  const options = { clients: {} };
  for (let i = 0; i < args.length; i += 2) {
    const [flag, value] = [args[i], args[i + 1] ?? ""];
    if (flag === "--port") options.port = Number(value);
    else if (flag === "--expires-in") options.expiresIn = Number(value);
    else if (flag === "--client") {
      const eq = value.indexOf("=");
      if (eq < 0) options.clients[value] = null;
      else options.clients[value.slice(0, eq)] = value.slice(eq + 1);
    }
  }
  if (Object.keys(options.clients).length === 0) delete options.clients;
  const fake = await startFakeOAuthServer(options);
  process.stdout.write(`${fake.port}\n`);
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}
