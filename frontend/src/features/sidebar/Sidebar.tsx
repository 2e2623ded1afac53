// The 224-pixel column at the left: sessions, methods, the filter controls
// and the filter presets.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ChevronDown, ChevronRight, FilterX } from "lucide-react";
import { labelOf, type Labels } from "../../model/labels";
import { emptyFilter, isEmptyFilter, type TraceFilter } from "../../model/trace";
import { deleteSession, setFilter, setLabel } from "../../store/actions";
import { useApp } from "../../store/state";
import { methodsByCalls, type MethodCount } from "../stats/stats";
import { useCallStats } from "../stats/useCallStats";
import { useFilterPresets } from "./presets";
import { SessionRow } from "./SessionRow";
import { tip } from "../../ui/Tip";

export function Sidebar() {
  const counts = useApp((s) => s.sessionCounts);
  const total = useApp((s) => s.records.length);
  const filter = useApp((s) => s.filter);
  const labels = useApp((s) => s.labels);
  const dropped = useApp((s) => s.dropped);
  const stats = useCallStats();
  return (
    <SidebarView
      sessions={counts}
      recordCount={total}
      dropped={dropped}
      methods={stats.methods}
      filter={filter}
      onFilter={setFilter}
      labels={labels}
      onLabelChange={setLabel}
      onDeleteSession={(sid) => void deleteSession(sid)}
    />
  );
}

/** The sessions listed for a search over ids and labels, letter case ignored. */
export function matchingSessions(sids: Iterable<string>, labels: Labels, search: string): string[] {
  const q = search.toLowerCase();
  const out: string[] = [];
  for (const sid of sids) {
    if (!q || sid.toLowerCase().includes(q) || (labelOf(labels, sid) ?? "").toLowerCase().includes(q)) out.push(sid);
  }
  return out;
}

export interface SidebarViewProps {
  /** Records per session, in the order the sessions first appeared. */
  sessions: ReadonlyMap<string, number>;
  recordCount: number;
  /** Live records that left the page: the counts leave them out, the store still holds them. */
  dropped?: number;
  methods: ReadonlyMap<string, MethodCount>;
  filter: TraceFilter;
  onFilter: (f: TraceFilter) => void;
  labels: Labels;
  onLabelChange: (sid: string, text: string) => void;
  onDeleteSession: (sid: string) => void;
}

const heading = "text-[10px] font-semibold tracking-wider text-gray-500 uppercase";
const field =
  "w-full rounded border border-muted bg-bg px-2 py-1 text-[11px] text-gray-200 outline-none placeholder:text-gray-600 focus:border-accent";
const chip = (on: boolean) =>
  `rounded px-1.5 py-0.5 font-mono text-[10px] ${on ? "bg-accent/20 text-accent" : "text-gray-400 hover:bg-muted/60 hover:text-gray-200"}`;

export function SidebarView(props: SidebarViewProps) {
  const { filter, onFilter, labels } = props;
  const [search, setSearch] = useState("");
  const [methodsOpen, setMethodsOpen] = useState(true);
  const refine = (part: Partial<TraceFilter>) => onFilter({ ...filter, ...part });
  const listed = useMemo(() => matchingSessions(props.sessions.keys(), labels, search), [props.sessions, labels, search]);
  const methods = useMemo(() => methodsByCalls(props.methods), [props.methods]);

  return (
    <aside className="flex w-[224px] shrink-0 flex-col overflow-hidden border-r border-muted bg-surface/40" data-testid="sidebar">
      <div className="flex min-h-0 flex-1 flex-col border-b border-muted px-2 pt-3 pb-2">
        <div className={heading + " px-1 pb-1"}>Sessions</div>
        <PageCountsNote dropped={props.dropped ?? 0} />
        <input className={field} placeholder="Search…" value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search sessions" />
        <div className="mt-1 min-h-0 flex-1 overflow-y-scroll" data-testid="session-list">
          <button
            type="button"
            className={`flex w-full items-center rounded px-2 py-1 text-[11px] ${
              filter.session === null ? "bg-accent/15 text-accent" : "text-gray-300 hover:bg-white/5"
            }`}
            onClick={() => refine({ session: null })}
          >
            <span className="flex-1 text-left">All sessions</span>
            <span className="font-mono text-gray-500">{props.recordCount}</span>
          </button>
          {listed.map((sid) => (
            <SessionRow
              key={sid}
              sid={sid}
              count={props.sessions.get(sid) ?? 0}
              active={filter.session === sid}
              label={labelOf(labels, sid)}
              onSelect={() => refine({ session: sid })}
              onLabelChange={(text) => props.onLabelChange(sid, text)}
              onDelete={() => props.onDeleteSession(sid)}
            />
          ))}
        </div>
      </div>
      {methods.length > 0 ? (
        <div className="border-b border-muted px-2 py-2" data-testid="sidebar-methods">
          <button type="button" className={heading + " flex items-center gap-1 px-1"} onClick={() => setMethodsOpen((o) => !o)}>
            {methodsOpen ? <ChevronDown size={10} /> : <ChevronRight size={10} />}
            Methods
          </button>
          {methodsOpen ? (
            <div className="mt-1 max-h-[192px] overflow-y-auto">
              {methods.map((m) => {
                const on = filter.method === m.method;
                return (
                  <button
                    key={m.method}
                    type="button"
                    data-method={m.method}
                    title={on ? m.method + " — click to clear filter" : m.method}
                    className={`flex w-full items-center gap-1 rounded px-2 py-0.5 font-mono text-[11px] ${
                      on ? "bg-accent/15 text-accent" : "text-gray-300 hover:bg-white/5"
                    }`}
                    onClick={() => refine({ method: on ? "" : m.method })}
                  >
                    <span className="min-w-0 flex-1 truncate text-left">{m.method.slice(m.method.lastIndexOf("/") + 1)}</span>
                    <span className="text-gray-500">{m.calls}</span>
                    {m.errors > 0 ? <span className="text-error">{m.errors + "e"}</span> : null}
                  </button>
                );
              })}
            </div>
          ) : null}
        </div>
      ) : null}
      <div className="border-b border-muted px-3 py-2">
        <div className={heading + " pb-1"}>Transport</div>
        <div className="flex gap-1">
          <button type="button" className={chip(filter.transport === null)} onClick={() => refine({ transport: null })}>
            All
          </button>
          {["stdio", "http", "sse"].map((t) => (
            <button key={t} type="button" className={chip(filter.transport === t)} onClick={() => refine({ transport: t })}>
              {t}
            </button>
          ))}
        </div>
      </div>
      <div className="flex items-center gap-2 border-b border-muted px-3 py-2 text-[11px] text-gray-300">
        <label className="flex items-center gap-1.5">
          <input type="checkbox" checked={filter.errorOnly} onChange={(e) => refine({ errorOnly: e.target.checked })} />
          Errors only
        </label>
        {!isEmptyFilter(filter) ? (
          <button
            type="button"
            className="ml-auto inline-flex items-center gap-1 text-[10px] text-gray-400 hover:text-gray-100"
            {...tip("Clear all active filters (Ctrl+Shift+X)")}
            onClick={() => onFilter(emptyFilter)}
          >
            <FilterX size={11} />
            Clear filters
          </button>
        ) : null}
      </div>
      <ContentSearch value={filter.search} onChange={(search) => refine({ search })} />
      <Presets filter={filter} onFilter={onFilter} />
    </aside>
  );
}

/** Said once records have left the page: the counts beside the sessions are the page's, not the store's. */
export function PageCountsNote({ dropped }: { dropped: number }) {
  if (dropped <= 0) return null;
  return (
    <div className="px-1 pb-1 text-[10px] text-gray-500" data-testid="page-counts-note">
      {"Counts of the records loaded here; " + dropped.toLocaleString("en") + " older ones are only in the store"}
    </div>
  );
}

function ContentSearch(props: { value: string; onChange: (v: string) => void }) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const focus = () => {
      input.current?.focus();
      input.current?.select();
    };
    window.addEventListener("focus-search", focus);
    return () => window.removeEventListener("focus-search", focus);
  }, []);
  return (
    <div className="border-b border-muted px-3 py-2">
      <div className={heading + " pb-1"}>Content</div>
      <input
        ref={input}
        className={field}
        placeholder="Search params / result…"
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        data-testid="content-search"
      />
    </div>
  );
}

function Presets(props: { filter: TraceFilter; onFilter: (f: TraceFilter) => void }) {
  const { presets, save, remove } = useFilterPresets();
  const [open, setOpen] = useState(true);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const done = () => {
    setNaming(false);
    setName("");
  };
  const commit = () => {
    const n = name.trim();
    if (!n) return;
    save(n, props.filter);
    done();
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") commit();
    else if (e.key === "Escape") done();
  };
  return (
    <div className="px-3 py-2" data-testid="presets">
      <div className="flex items-center">
        <button type="button" className={heading + " flex items-center gap-1"} onClick={() => setOpen((o) => !o)}>
          {open ? <ChevronDown size={10} /> : <ChevronRight size={10} />}
          Presets
        </button>
        {!naming ? (
          <button
            type="button"
            className="ml-auto text-[10px] text-gray-400 hover:text-accent"
            title="Save current filter as a preset"
            onClick={() => setNaming(true)}
          >
            + Save
          </button>
        ) : null}
      </div>
      {naming ? (
        <div className="mt-1 flex gap-1">
          <input autoFocus className={field} placeholder="Preset name…" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={onKey} />
          <button type="button" className="px-1 text-ok disabled:opacity-40" disabled={name.trim() === ""} onClick={commit}>
            ✓
          </button>
        </div>
      ) : null}
      {open ? (
        <div className="mt-1">
          {presets.length === 0 ? (
            <div className="px-1 text-[11px] text-gray-600">No saved presets</div>
          ) : (
            presets.map((p) => (
              <div key={p.name} className="group flex items-center rounded px-1 hover:bg-white/5">
                <button
                  type="button"
                  className="min-w-0 flex-1 truncate py-0.5 text-left text-[11px] text-gray-300"
                  {...tip("Apply: " + p.name)}
                  onClick={() => props.onFilter(p.filter)}
                >
                  {p.name}
                </button>
                <button
                  type="button"
                  {...tip("Remove preset")}
                  aria-label="Remove preset"
                  className="text-[10px] text-gray-500 opacity-0 group-hover:opacity-100 hover:text-error"
                  onClick={() => remove(p.name)}
                >
                  ✕
                </button>
              </div>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
}
