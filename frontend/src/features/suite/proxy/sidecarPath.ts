// The sidecar's whole path as the back end finds it, for the Stdio proxy
// tab's command line.
import { errorText, invoke } from "../../../bridge";

export type SidecarPath = { path: string } | { error: string };

// Asked once per page: the answer does not change while the program runs.
let sidecarPath: Promise<SidecarPath> | null = null;

/** The sidecar's whole path as the back end gives it, or why it could not. */
export function fetchSidecarPath(): Promise<SidecarPath> {
  sidecarPath ??= invoke("get_sidecar_path").then(
    (r) => (typeof r?.path === "string" && r.path ? { path: r.path } : { error: "no path in the answer" }),
    (e) => {
      sidecarPath = null;
      return { error: errorText(e) };
    },
  );
  return sidecarPath;
}

/** Forgets the answer (tests, each with its own back end). */
export function forgetSidecarPath(): void {
  sidecarPath = null;
}
