// The wizard's rules, apart from its component.

export const DEFAULT_AGGREGATOR_PORT = 8800;
export const HEALTH_ATTEMPTS = 45;
export const HEALTH_INTERVAL_MS = 2000;
export const DOCKER_DOWNLOAD_URL = "https://www.docker.com/products/docker-desktop/";

/** The port a text in the port field gives: 8800 for no number or 0, else clamped into 1024..65535. */
export function clampAggregatorPort(text: string): number {
  const n = Number(text);
  const v = Number.isNaN(n) || n === 0 ? DEFAULT_AGGREGATOR_PORT : n;
  return Math.min(65535, Math.max(1024, v));
}

/** A fresh key: a random version-4 UUID without its dashes, 32 hex digits. */
export function randomKey(): string {
  return crypto.randomUUID().replace(/-/g, "");
}

export const localAddress = (port: number) => "http://localhost:" + port;
