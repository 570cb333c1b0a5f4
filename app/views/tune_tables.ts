// Fixed tables of the Tune page: the audio format each built-in game delivers, the in-game advice
// for each format and the head-model choices.

const gameSourceFormat: Readonly<Record<string, string>> = {
  general: "Auto",
  cs2: "Stereo",
  valorant: "Stereo",
  apex: "7.1",
  cod: "7.1",
  pubg: "Auto",
  fortnite: "7.1",
  tarkov: "Stereo",
  r6: "7.1",
};

/** The audio format a game delivers; "Auto" for every game the table does not name. */
export function gameFormat(gameId: string): string {
  return Object.prototype.hasOwnProperty.call(gameSourceFormat, gameId)
    ? gameSourceFormat[gameId]!
    : "Auto";
}

/** The format badge's classes: "fmt" and "f" with the format without its full stop. */
export function formatClass(format: string): string {
  return "fmt f" + format.replace(/\./g, "");
}

export const adviceTexts: Readonly<Record<string, readonly string[]>> = {
  "7.1": [
    "Set the game's speaker or output mode to 7.1 / surround (not headphones or stereo).",
    "Turn off Windows Sonic, Dolby Atmos or any other spatial sound on the device the game plays into.",
    "Turn off the game's own headphone / 3D audio mode; Korvane does the binaural part.",
    'Keep the game\'s dynamic range on the widest setting (for example "Home Theater" or "Hi-Fi").',
  ],
  Stereo: [
    "This game mixes in stereo. Either keep its own 3D headphone mode on and set Dodova+ to Off,",
    "or turn the game's 3D headphone mode off and use Universal Stereo (Competitive or Wide).",
    "Do not use both at once: two head models on top of each other blur direction.",
    "Turn off Windows Sonic / Dolby Atmos on the device the game plays into.",
  ],
  Auto: [
    "If the game offers 7.1 / surround output, use it and turn its headphone mode off.",
    "If it is stereo only, use Universal Stereo or the game's own 3D mode (not both).",
    "Turn off Windows Sonic / Dolby Atmos on the device the game plays into.",
  ],
};

export const hrirChoices: readonly { value: string; text: string }[] = [
  { value: "kemar", text: "★ KEMAR" },
  { value: "human", text: "Human" },
  { value: "synthetic", text: "Synthetic" },
  { value: "custom", text: "Custom" },
  { value: "off", text: "Off (stereo)" },
];
