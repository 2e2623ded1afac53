// The OAuth debugger's texts and the form's conversion to the client's config.
import type { OAuthConfig, OAuthStatus } from "../../bridge";

/** How long until `expiresAt` (UNIX seconds): "30s", "2m", "1.5h" or "expired"; halves round up. */
export function formatExpiry(expiresAt: number, now: number = Date.now() / 1000): string {
  const r = expiresAt - now;
  if (r <= 0) return "expired";
  if (r < 60) return Math.round(r) + "s";
  if (r < 3600) return Math.round(r / 60) + "m";
  return Math.round((r / 3600) * 10) / 10 + "h";
}

/** The scopes typed as one text, as the list the client takes. */
export function splitScopes(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

export interface OAuthForm {
  grant_type: string;
  client_id: string;
  client_secret: string;
  auth_url: string;
  token_url: string;
  scopes: string;
  redirect_uri: string;
}

export const defaultOAuthForm: OAuthForm = {
  grant_type: "authorization_code",
  client_id: "",
  client_secret: "",
  auth_url: "",
  token_url: "",
  scopes: "openid profile",
  redirect_uri: "",
};

/** The config sent to the client: all seven keys in this order, hidden ones too. */
export function configOf(f: OAuthForm): OAuthConfig {
  return {
    grant_type: f.grant_type,
    client_id: f.client_id,
    client_secret: f.client_secret,
    auth_url: f.auth_url,
    token_url: f.token_url,
    scopes: splitScopes(f.scopes),
    redirect_uri: f.redirect_uri,
  };
}

/** The form with the stored configuration taken over: what it has, never the secret. */
export function takeOver(f: OAuthForm, config: NonNullable<OAuthStatus["config"]>): OAuthForm {
  const next = { ...f };
  for (const k of ["grant_type", "client_id", "auth_url", "token_url", "redirect_uri"] as const) {
    const v = config[k];
    if (v !== undefined && v !== null) next[k] = String(v);
  }
  const s = config.scopes;
  if (Array.isArray(s)) next.scopes = s.join(" ");
  else if (typeof s === "string") next.scopes = s;
  return next;
}
