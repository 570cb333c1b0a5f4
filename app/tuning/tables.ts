// Small fixed tables of the tuning model.

export interface UpmixStyle {
  id: string;
  name: string;
  blurb: string;
}

/** Up-mix styles of Universal Stereo in display order; the ids are the relay's values. */
export const upmixStyles: readonly UpmixStyle[] = [
  { id: "off", name: "Off", blurb: "Stereo stays stereo" },
  { id: "wide", name: "Wide", blurb: "Balanced room around a clear front" },
  { id: "front", name: "Front Stage", blurb: "Music and dialogue stay in front" },
  { id: "immersive", name: "Immersive", blurb: "Strong rear ambience for story games" },
  { id: "competitive", name: "Competitive", blurb: "Sharp center, short delays, no boom" },
];

export const upmixIds: readonly string[] = upmixStyles.map((s) => s.id);

/** Valid values of a tune's head model. */
export const hrirIds: readonly string[] = ["kemar", "human", "synthetic", "custom", "off"];

/** Display names of the head models. */
export const hrirLabels: Readonly<Record<string, string>> = {
  kemar: "KEMAR head",
  human: "Human head",
  synthetic: "Synthetic",
  custom: "Custom HRIR",
  off: "Stereo",
};

/** The relay's HRIR set name for a head model. */
export function relayHrirId(hrir: string, customDir: string): string {
  switch (hrir) {
    case "human":
      return "sadie-h3";
    case "synthetic":
      return "synthetic";
    case "custom":
      return customDir;
    default:
      return "sadie-d2-kemar";
  }
}

/** The relay's named head sets installed with it (known when the page was built). */
export const installedHrirSets: readonly string[] =
  typeof __KORVANE_HRIR_SETS__ !== "undefined" ? __KORVANE_HRIR_SETS__ : [];

/**
 * Whether the head model's set is there for the relay. A named set that is missing is no error to
 * the relay: it plays the synthetic head instead.
 */
export function hrirInstalled(
  hrir: string,
  installed: readonly string[] = installedHrirSets,
): boolean {
  if (hrir !== "kemar" && hrir !== "human") return true;
  return installed.includes(relayHrirId(hrir, ""));
}

export interface GunLevel {
  value: number;
  label: string;
}

/** The Self Gun Level steps, in order. */
export const gunLevels: readonly GunLevel[] = [
  { value: 0, label: "Off" },
  { value: 25, label: "Light" },
  { value: 50, label: "Medium" },
  { value: 75, label: "Strong" },
  { value: 100, label: "Max" },
];

/** The step nearest to a Self Gun value; on a tie the lower step. A value that is no number counts as 0. */
export function nearestGunLevel(selfGun: unknown): GunLevel {
  const v = typeof selfGun === "number" && Number.isFinite(selfGun) ? selfGun : 0;
  let best = gunLevels[0]!;
  for (const step of gunLevels) {
    if (Math.abs(step.value - v) < Math.abs(best.value - v)) best = step;
  }
  return best;
}
