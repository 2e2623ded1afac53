import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, type FakeHandler } from "../../bridge/fake";
import { CollapsibleJson } from "./CollapsibleJson";
import { formatExpiry, splitScopes } from "./format";
import { OAuthDebugger } from "./OAuthDebugger";
import { app, change, resetApp } from "../../store/state";

let bridge: FakeBridge;
let onClose: ReturnType<typeof vi.fn<() => void>>;
const NOW = 1_700_000_000;

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function open(handlers: Record<string, FakeHandler> = {}) {
  for (const [k, v] of Object.entries(handlers)) bridge.handle(k, v);
  onClose = vi.fn<() => void>();
  const r = render(<OAuthDebugger isOpen onClose={onClose} />);
  await flush();
  return r;
}

const field = (label: string | RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string | RegExp, value: string) => fireEvent.change(field(label), { target: { value } });
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const polls = () => calls("oauth_get_status").length;
const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

const token = {
  config: { grant_type: "authorization_code", client_id: "app", auth_url: "https://a/oauth/authorize", token_url: "https://a/oauth/token", scopes: ["openid", "email"], redirect_uri: "" },
  has_token: true,
  has_refresh_token: true,
  expires_at: NOW + 90,
  is_expired: false,
  scope: "openid email",
  token_type: "Bearer",
  decoded_payload: { sub: "u1" },
  decoded_header: { alg: "RS256" },
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW * 1000);
  bridge = installFakeBridge({
    oauth_get_status: () => ({ ok: true, status: { has_token: false } }),
    oauth_configure: () => ({ ok: true }),
    oauth_open_browser: () => null,
    oauth_clear: () => ({ ok: true }),
    oauth_refresh: () => ({ ok: true }),
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
});

describe("formatExpiry", () => {
  it.each([
    [30, "30s"],
    [29.5, "30s"],
    [59.6, "60s"],
    [90, "2m"],
    [3599, "60m"],
    [3600, "1h"],
    [5400, "1.5h"],
    [7380, "2.1h"],
    [0, "expired"],
    [-5, "expired"],
  ])("%d s ahead reads %j", (ahead, shown) => {
    expect(formatExpiry(NOW + ahead, NOW)).toBe(shown);
  });
});

describe("scopes", () => {
  it.each([
    ["  openid   profile ", ["openid", "profile"]],
    ["openid\tprofile\nemail", ["openid", "profile", "email"]],
    ["", []],
    ["   ", []],
  ])("%j is sent as %j", (t, list) => {
    expect(splitScopes(t)).toEqual(list);
  });
});

describe("CollapsibleJson", () => {
  it.each([[null], [undefined], [{}], [[]]])("shows nothing for %j", (v) => {
    const { container } = render(<CollapsibleJson label="JWT payload" value={v} />);
    expect(container.textContent).toBe("");
  });

  it("opens and closes over the JSON with two-space indentation", () => {
    render(<CollapsibleJson label="JWT payload" value={{ sub: "u1" }} />);
    expect(screen.queryByText(/"sub"/)).toBeNull();
    fireEvent.click(button("JWT payload"));
    expect(document.querySelector("pre")?.textContent).toBe('{\n  "sub": "u1"\n}');
    fireEvent.click(button("JWT payload"));
    expect(document.querySelector("pre")).toBeNull();
  });
});

describe("the redirect address", () => {
  beforeEach(() => resetApp());
  it.each([
    ["the port the back end reported for serve", { authPort: 43210 }, "43210"],
    ["else the settings' port", { settings: { ...app.get().settings, ws_port: 9100 } }, "9100"],
  ])("shows %s", async (_, state, port) => {
    change(state);
    await open();
    expect(field(/Redirect URI/).placeholder).toBe("http://127.0.0.1:" + port + "/oauth/callback");
  });
});

describe("polling", () => {
  it("polls at once and every 2 s, and never after closing", async () => {
    const r = await open();
    expect(polls()).toBe(1);
    await tick(2000);
    expect(polls()).toBe(2);
    await tick(4000);
    expect(polls()).toBe(4);
    r.unmount();
    await tick(10000);
    expect(polls()).toBe(4);
  });

  it("ignores refused and failed polls, keeping the status shown", async () => {
    let reply: () => unknown = () => ({ ok: true, status: token });
    await open({ oauth_get_status: () => reply() });
    expect(screen.getByText("Token Active")).toBeTruthy();
    reply = () => ({ ok: false, error: "sidecar down" });
    await tick(2000);
    reply = () => {
      throw "not running";
    };
    await tick(2000);
    reply = () => ({ ok: true });
    await tick(2000);
    expect(screen.getByText("Token Active")).toBeTruthy();
    expect(screen.queryByTestId("oauth-error")).toBeNull();
  });

  it("applies replies in the order their polls were sent", async () => {
    const pending: ((v: unknown) => void)[] = [];
    await open({ oauth_get_status: () => new Promise((r) => pending.push(r)) });
    await tick(2000);
    expect(pending).toHaveLength(2);
    // The newer poll answers first; the older, slower one must not undo it.
    await act(async () => pending[1]({ ok: true, status: token }));
    await act(async () => pending[0]({ ok: true, status: { has_token: false } }));
    expect(screen.getByText("Token Active")).toBeTruthy();
  });

  it("drops the reply of a poll sent before Clear", async () => {
    const pending: ((v: unknown) => void)[] = [];
    let slow = false;
    await open({ oauth_get_status: () => (slow ? new Promise((r) => pending.push(r)) : { ok: true, status: token }) });
    expect(screen.getByText("Token Active")).toBeTruthy();
    slow = true;
    await tick(2000);
    fireEvent.click(button("Clear token"));
    await flush();
    expect(screen.queryByText("Token Active")).toBeNull();
    await act(async () => pending[0]({ ok: true, status: token }));
    expect(screen.queryByText("Token Active")).toBeNull();
    // A poll sent after Clear applies.
    await tick(2000);
    await act(async () => pending[1]({ ok: true, status: { has_token: false, config: { client_id: "x" } } }));
    expect(field("Client ID").value).toBe("x");
  });
});

describe("taking over the stored configuration", () => {
  it("happens only when the client id changes, and never takes the secret", async () => {
    let status: unknown = { has_token: false, config: { client_id: "one", token_url: "https://t/1", scopes: "a b", grant_type: null } };
    await open({ oauth_get_status: () => ({ ok: true, status }) });
    expect(field("Client ID").value).toBe("one");
    expect(field("Token URL").value).toBe("https://t/1");
    expect(field("Scopes (space-separated)").value).toBe("a b");
    expect((screen.getByLabelText("Grant Type") as HTMLSelectElement).value).toBe("authorization_code");
    type("Token URL", "https://edited");
    type(/Client Secret/, "s3cret");
    status = { has_token: false, config: { client_id: "one", token_url: "https://t/other" } };
    await tick(2000);
    expect(field("Token URL").value).toBe("https://edited");
    status = { has_token: false, config: { client_id: "two", token_url: "https://t/2", scopes: ["x", "y"], client_secret: "leak" } };
    await tick(2000);
    expect(field("Client ID").value).toBe("two");
    expect(field("Token URL").value).toBe("https://t/2");
    expect(field("Scopes (space-separated)").value).toBe("x y");
    expect(field(/Client Secret/).value).toBe("s3cret");
  });
});

describe("the main button", () => {
  async function fill(grant: "authorization_code" | "client_credentials") {
    fireEvent.change(screen.getByLabelText("Grant Type"), { target: { value: "authorization_code" } });
    type("Client ID", "app");
    type(/Client Secret/, "sec");
    type("Authorization URL", "https://a/oauth/authorize");
    type("Token URL", "https://a/oauth/token");
    type("Scopes (space-separated)", "  openid   profile ");
    type(/Redirect URI/, "http://127.0.0.1:9/cb");
    fireEvent.change(screen.getByLabelText("Grant Type"), { target: { value: grant } });
  }

  it("sends the seven keys in order, the hidden ones too", async () => {
    await open();
    await fill("client_credentials");
    expect(screen.queryByLabelText("Authorization URL")).toBeNull();
    expect(screen.queryByLabelText(/Redirect URI/)).toBeNull();
    fireEvent.click(button("Get Token"));
    await flush();
    const config = calls("oauth_configure")[0].config as Record<string, unknown>;
    expect(Object.keys(config)).toEqual(["grant_type", "client_id", "client_secret", "auth_url", "token_url", "scopes", "redirect_uri"]);
    expect(config).toEqual({
      grant_type: "client_credentials",
      client_id: "app",
      client_secret: "sec",
      auth_url: "https://a/oauth/authorize",
      token_url: "https://a/oauth/token",
      scopes: ["openid", "profile"],
      redirect_uri: "http://127.0.0.1:9/cb",
    });
  });

  it("without an auth_url in the reply counts as client credentials and polls at once", async () => {
    await open();
    await fill("client_credentials");
    const before = polls();
    fireEvent.click(button("Get Token"));
    await flush();
    expect(screen.getByTestId("oauth-info").textContent).toBe("Token acquired via client credentials.");
    expect(polls()).toBe(before + 1);
    expect(calls("oauth_open_browser")).toEqual([]);
  });

  it("with an auth_url opens the browser and says where the token comes from", async () => {
    await open({ oauth_configure: () => ({ ok: true, auth_url: "https://a/oauth/authorize?x=1" }) });
    await fill("authorization_code");
    fireEvent.click(button("Authorize"));
    await flush();
    expect(calls("oauth_open_browser")).toEqual([{ url: "https://a/oauth/authorize?x=1" }]);
    expect(screen.getByTestId("oauth-info").textContent).toBe(
      "Browser opened. After authorizing, come back here — the token will appear automatically.",
    );
  });

  it.each([
    [{ ok: false, error: "invalid token_url" }, "invalid token_url"],
    [{ ok: false }, "configure failed"],
    [{}, "configure failed"],
    ["throw", "sidecar not running"],
  ])("reports a refused configuration %j as %j, the form kept", async (reply, shown) => {
    await open({
      oauth_configure: () => {
        if (reply === "throw") throw "sidecar not running";
        return reply;
      },
    });
    await fill("client_credentials");
    fireEvent.click(button("Get Token"));
    await flush();
    expect(screen.getByTestId("oauth-error").textContent).toBe(shown);
    expect(field("Client ID").value).toBe("app");
    expect(button("Get Token").disabled).toBe(false);
  });

  it("is labelled and enabled per grant", async () => {
    let finish!: (v: unknown) => void;
    let status: unknown = { has_token: false };
    await open({ oauth_get_status: () => ({ ok: true, status }), oauth_configure: () => new Promise((r) => (finish = r)) });
    expect(button("Authorize").disabled).toBe(true);
    type("Client ID", "app");
    type("Token URL", "https://a/oauth/token");
    expect(button("Authorize").disabled).toBe(true);
    type("Authorization URL", "https://a/oauth/authorize");
    expect(button("Authorize").disabled).toBe(false);
    fireEvent.click(button("Authorize"));
    expect(button("Opening…").disabled).toBe(true);
    await act(async () => finish({ ok: false }));
    type("Authorization URL", "");
    fireEvent.change(screen.getByLabelText("Grant Type"), { target: { value: "client_credentials" } });
    expect(button("Get Token").disabled).toBe(false);
    type("Token URL", "");
    expect(button("Get Token").disabled).toBe(true);
    type("Token URL", "https://a/oauth/token");
    fireEvent.click(button("Get Token"));
    expect(button("Fetching…").disabled).toBe(true);
    await act(async () => finish({ ok: false }));
    fireEvent.change(screen.getByLabelText("Grant Type"), { target: { value: "authorization_code" } });
    status = { has_token: true, config: { client_id: "app" } };
    await tick(2000);
    expect(button("Re-authorize")).toBeTruthy();
  });
});

describe("the token card and Clear", () => {
  it("shows the token's expiry, scopes, type and decoded JWT", async () => {
    await open({ oauth_get_status: () => ({ ok: true, status: { ...token } }) });
    const card = screen.getByTestId("token-card");
    expect(card.textContent).toContain("Expires: 2m");
    expect(card.textContent).toContain("Scopes: openid email");
    expect(card.textContent).toContain("Type: Bearer");
    expect(button("JWT payload")).toBeTruthy();
    expect(button("JWT header")).toBeTruthy();
    // The expiry is worked out again at each redraw.
    await tick(60000);
    expect(screen.getByTestId("token-card").textContent).toContain("Expires: 30s");
  });

  it("shows an expired token in the error colour, and no refresh button without a refresh token", async () => {
    await open({ oauth_get_status: () => ({ ok: true, status: { ...token, has_refresh_token: false, is_expired: true, expires_at: NOW - 1, scope: null } }) });
    const expires = screen.getByText("Expires: expired");
    expect(expires.className).toContain("text-error");
    expect(screen.queryByTitle("Force refresh")).toBeNull();
    expect(screen.getByTestId("token-card").textContent).not.toContain("Scopes: ");
  });

  it("Force refresh polls after success and shows a refusal", async () => {
    let reply: unknown = { ok: true };
    await open({ oauth_get_status: () => ({ ok: true, status: token }), oauth_refresh: () => reply });
    const before = polls();
    fireEvent.click(screen.getByTitle("Force refresh"));
    await flush();
    expect(polls()).toBe(before + 1);
    reply = { ok: false };
    fireEvent.click(screen.getByTitle("Force refresh"));
    await flush();
    expect(screen.getByTestId("oauth-error").textContent).toBe("refresh failed");
  });

  it("Clear is disabled with neither a token nor a config, and resets the form", async () => {
    let status: unknown = { has_token: false };
    await open({ oauth_get_status: () => ({ ok: true, status }) });
    expect(button(/^Clear$/).disabled).toBe(true);
    status = { has_token: false, config: { client_id: "app", token_url: "https://t" } };
    await tick(2000);
    expect(button(/^Clear$/).disabled).toBe(false);
    type("Scopes (space-separated)", "x");
    status = { has_token: false };
    fireEvent.click(button(/^Clear$/));
    await flush();
    expect(calls("oauth_clear")).toHaveLength(1);
    expect(field("Client ID").value).toBe("");
    expect(field("Scopes (space-separated)").value).toBe("openid profile");
    expect(button(/^Clear$/).disabled).toBe(true);
  });

  it("a failed Clear shows its error and changes nothing else", async () => {
    await open({
      oauth_get_status: () => ({ ok: true, status: token }),
      oauth_clear: () => {
        throw "sidecar not running";
      },
    });
    fireEvent.click(button(/^Clear$/));
    await flush();
    expect(screen.getByTestId("oauth-error").textContent).toBe("sidecar not running");
    expect(screen.getByText("Token Active")).toBeTruthy();
    expect(field("Client ID").value).toBe("app");
  });

  it("closes from the header and the footer", async () => {
    await open();
    for (const b of screen.getAllByRole("button", { name: "Close" })) fireEvent.click(b);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
