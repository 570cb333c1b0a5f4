// Answers and stored states that several browser test files use.

/** A device list of the relay: three outputs (the speakers the default) and a capture input. */
export const devices = {
  render: [
    { name: "Headphones (USB Audio)", default: false },
    { name: "Speakers (HD Audio)", default: true },
    { name: "Digital Output (USB Audio)", default: false },
  ],
  capture: [{ name: "Line In (Capture Card)", default: false }],
};

/** Stored stream-mix settings: game, chat and a muted desktop into a spare output. */
export const tapSettings = {
  sources: [
    { kind: "game", spec: "cs2.exe", gainDb: 0 },
    { kind: "chat", spec: "Discord.exe", gainDb: -6 },
    { kind: "desktop", spec: "", gainDb: -60 },
  ],
  output: "Digital Output (USB Audio)",
  mode: "clean",
  cueLift: 30,
  peakShield: true,
};
/** A running mix as the backend reports it, one second after the start. */
export const runningTap = {
  running: true,
  error: "",
  stats: {
    paused: false,
    limitDb: -0.2,
    sources: [
      { ok: true, peakDb: -45, driftPpm: 3.4, underruns: 2 },
      { ok: true, peakDb: -12, driftPpm: -1, underruns: 0 },
      { ok: false, peakDb: -180, driftPpm: 0, underruns: 0 },
    ],
  },
};
