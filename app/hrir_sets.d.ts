// Set by the build (vite.config.ts): the names of the head sets installed with the relay.
declare const __KORVANE_HRIR_SETS__: string[];
