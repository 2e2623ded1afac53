// The sessions the back end's trace store holds, as the page reads a
// list_db_sessions reply: the session comparison offers them, the
// conformance report checks them.

export interface StoredSession {
  session_id: string;
  has_tools: boolean;
  has_caps: boolean;
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/** The stored sessions of a list_db_sessions reply; anything else gives none. */
export function storedSessions(reply: unknown): StoredSession[] {
  const list = isObject(reply) ? reply.sessions : null;
  if (!Array.isArray(list)) return [];
  return list
    .filter((s): s is Record<string, unknown> => isObject(s) && typeof s.session_id === "string")
    .map((s) => ({ session_id: s.session_id as string, has_tools: s.has_tools === true, has_caps: s.has_caps === true }));
}
