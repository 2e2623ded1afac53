// The project folders that the Clients tab's scan also reads.

/** The last component of a folder path; "" when it ends in a separator. */
export function folderName(path: string): string {
  const p = path.replace(/\\/g, "/");
  return p.slice(p.lastIndexOf("/") + 1);
}

export function ProjectFolders(props: { folders: readonly string[]; onAdd: () => void; onChange: (f: string[]) => void }) {
  return (
    <div className="space-y-0.5">
      {props.folders.map((f) => (
        <div key={f} className="group flex items-center gap-1 font-mono text-[10px] text-gray-300">
          <span className="min-w-0 flex-1 truncate" title={f}>
            {folderName(f)}
          </span>
          <button
            type="button"
            title="Remove"
            className="text-gray-500 opacity-0 group-hover:opacity-100 focus:opacity-100 hover:text-error"
            onClick={() => props.onChange(props.folders.filter((x) => x !== f))}
          >
            ✕
          </button>
        </div>
      ))}
      <button type="button" className="text-[10px] text-gray-400 hover:text-accent" onClick={props.onAdd}>
        + Add project folder
      </button>
    </div>
  );
}
