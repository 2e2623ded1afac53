/** The aggregator's address as the header names it: without its scheme and a trailing slash. */
export function teamHost(url: string): string {
  const s = url.replace(/^https?:\/\//, "");
  return s.endsWith("/") ? s.slice(0, -1) : s;
}
