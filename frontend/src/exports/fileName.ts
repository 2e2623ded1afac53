// Default file names travel to other systems, where some characters are not
// allowed (and ":" opens an alternate data stream on NTFS).
const MAX = 150;

export function safeFileName(name: string): string {
  // eslint-disable-next-line no-control-regex
  let s = name.replace(/[\\/:*?"<>|\x00-\x1f]/g, "_");
  if (s.length > MAX) {
    const dot = s.lastIndexOf(".");
    const ext = dot > 0 && s.length - dot <= 16 ? s.slice(dot) : "";
    s = s.slice(0, MAX - ext.length) + ext;
  }
  return s;
}
