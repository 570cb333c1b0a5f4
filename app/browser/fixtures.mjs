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
