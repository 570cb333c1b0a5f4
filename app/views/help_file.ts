// The help data files that ship with the page (help/*.json), read by path.

/**
 * Fetches one help file and reads it with `read`; a missing file or one that is not JSON gives
 * what `read` makes of nothing.
 */
export async function loadHelpFile<T>(path: string, read: (file: unknown) => T): Promise<T> {
  try {
    const reply = await fetch(path);
    return read(reply.ok ? await reply.json() : null);
  } catch {
    return read(null);
  }
}
