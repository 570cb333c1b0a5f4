// One-time copy of the former product's storage keys to the current names.

export const formerPrefix = "brimvale-";
export const currentPrefix = "korvane-";
export const migratedMarkerKey = "korvane-migrated-from-brimvale";

/**
 * Copies every key with the former prefix to the same key with the current prefix, unless that
 * key exists already; then sets the marker. Any storage error ends the step without the marker,
 * so it runs again at the next load.
 */
export function migrateFormerKeys(storage: Storage | null = defaultStorage()): void {
  try {
    if (!storage) return;
    const marker = storage.getItem(migratedMarkerKey);
    if (marker !== null && marker !== "") return;
    // The key list is taken first: inserting while walking by index could skip or revisit keys.
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null) keys.push(key);
    }
    for (const key of keys) {
      if (!key.startsWith(formerPrefix)) continue;
      const target = currentPrefix + key.slice(formerPrefix.length);
      if (storage.getItem(target) !== null) continue;
      storage.setItem(target, storage.getItem(key) ?? "");
    }
    storage.setItem(migratedMarkerKey, "1");
  } catch {
    // Left for the next load.
  }
}

function defaultStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}
