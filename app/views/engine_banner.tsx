// The warning strip between the tips bar and the page: no sound coming in, or audio stopped.
import type { RelayStatus } from "../records/relay_records";
import { useAppStore } from "../store/app_store";
import { isRunning, statsOf } from "./status_bar";

export interface EngineAdvice {
  title: string;
  fix: string;
}

/** What an engine error (fatal, or the one it waits on) means to the user and how to fix it. */
export function engineErrorAdvice(message: string, output: string): EngineAdvice {
  const m = String(message ?? "").toLowerCase();
  if (m.includes("sound server")) {
    return {
      title: "No sound server answers.",
      fix: "Start PulseAudio or PipeWire's pulse server (most desktops start one when you log in); Korvane starts the sound by itself as soon as it answers.",
    };
  }
  if (m.includes("loopback source") || m.includes("feed back")) {
    return {
      title:
        "Your game sound source and your headphones are the same device" +
        (output !== "" ? " (" + output + ")" : "") +
        ".",
      fix: "Korvane would hear its own sound and echo, so it stops. Send the game (or the system default output) to a different device, for example a spare digital output or a virtual cable, and pick that as the source in Setup. Your headphones stay as the output.",
    };
  }
  if (m.includes("no active") || m.includes("not found") || m.includes("matches")) {
    return {
      title: "A device Korvane uses is not connected.",
      fix: "Connect it (Bluetooth earbuds: turn them on and pair) or pick another device in Setup.",
    };
  }
  if (m.includes("exclusive")) {
    return {
      title: "This device does not allow exclusive mode.",
      fix: "Choose Shared in Settings → Engine (Bluetooth devices are always shared).",
    };
  }
  return {
    title: "The audio engine stopped.",
    fix: message !== "" ? message : "Run the self-check in Help for details.",
  };
}

export type Banner =
  | { kind: "no-sound"; source: string }
  | { kind: "stopped"; advice: EngineAdvice }
  | { kind: "pick-output" }
  | { kind: "no-cable"; source: string }
  | null;

function configOf(status: RelayStatus): Partial<RelayStatus["config"]> {
  return status.config !== null && typeof status.config === "object" ? status.config : {};
}

/** Whether the relay picked its own source and, finding no virtual cable, listens by loopback. */
function fellBackToLoopback(status: RelayStatus): boolean {
  const config = configOf(status);
  return (
    isRunning(status) && !config.capture && !config.loopback && statsOf(status).loopback === true
  );
}

/** Which banner shows for this status, store `active` and chosen output. */
export function bannerFor(status: RelayStatus | null, active: boolean, output: string): Banner {
  if (status === null || typeof status !== "object") return null;
  const stats = statsOf(status);
  const message = typeof status.message === "string" ? status.message : "";
  const source =
    typeof stats.source === "string" && stats.source !== "" ? stats.source : "the source";
  if (status.state === "error" || (status.state === "waiting" && message !== "")) {
    return { kind: "stopped", advice: engineErrorAdvice(message, output) };
  }
  if (output === "") return { kind: "pick-output" };
  if (fellBackToLoopback(status)) return { kind: "no-cable", source };
  const seconds =
    typeof stats.seconds === "number" && Number.isFinite(stats.seconds) ? stats.seconds : 0;
  if (isRunning(status) && active && stats.receiving !== true && seconds >= 8) {
    return { kind: "no-sound", source };
  }
  return null;
}

export function EngineBanner() {
  const status = useAppStore((s) => s.status);
  const active = useAppStore((s) => s.active) === true;
  const output = useAppStore((s) =>
    typeof s.settings?.output === "string" ? s.settings.output : "",
  );
  const set = useAppStore((s) => s.set);
  const banner = bannerFor(status, active, output);
  if (banner === null) return null;
  const openSetup = (
    <button className="gold sm" onClick={() => set({ tab: "setup" })}>
      Open Setup
    </button>
  );
  if (banner.kind === "pick-output") {
    return (
      <div className="engine-banner">
        <span className="badge warn">Setup</span>
        <span className="grow">
          <b>Choose your headphones in the Output list below (or in Setup) to start the sound.</b>
        </span>
        {openSetup}
      </div>
    );
  }
  if (banner.kind === "no-cable") {
    return (
      <div className="engine-banner">
        <span className="badge warn">No cable</span>
        <span className="grow">
          <b>
            The virtual cable is missing, so Korvane listens to {banner.source}, the default output.
          </b>{" "}
          Create the cable with the two pactl commands in the README ("The virtual cable"), then
          play your game into "CABLE Input": Korvane switches to it by itself.
        </span>
        {openSetup}
      </div>
    );
  }
  if (banner.kind === "no-sound") {
    return (
      <div className="engine-banner">
        <span className="badge warn">No sound in</span>
        <span className="grow">
          <b>Korvane is listening to {banner.source}, but nothing is playing there.</b> Play your
          game or video on that device, or pick the device your apps play to as the source in Setup.
        </span>
        {openSetup}
      </div>
    );
  }
  return (
    <div className="engine-banner">
      <span className="badge bad">Audio stopped</span>
      <span className="grow">
        <b>{banner.advice.title}</b> {banner.advice.fix}
      </span>
      {openSetup}
      <button className="link" onClick={() => set({ tab: "help" })}>
        Self-check
      </button>
    </div>
  );
}
