// Texts of the volume controls of the dock and the Quick Tune card.

/** A number as given, or 0 for anything that is not a finite number. */
export function finiteOr0(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

/** The linear level of a gain in dB as a whole percentage (halves rounded up). */
export function volumePercent(gainDb: unknown): number {
  return Math.round(Math.pow(10, finiteOr0(gainDb) / 20) * 100);
}

/** A gain with one decimal and a "+" in front of values above 0: "+3.0", "0.0", "-6.5". */
export function signedDb(gainDb: unknown): string {
  const g = finiteOr0(gainDb);
  return (g > 0 ? "+" : "") + g.toFixed(1);
}

/** Tooltip of the dock's volume group. */
export function dockVolumeTitle(gainDb: unknown): string {
  return signedDb(gainDb) + " dB · double-click for 100%";
}
