// The one-line strip of short tips under the title bar.
import { useEffect, useState } from "react";
import { useAppStore } from "../store/app_store";
import { loadHelpFile } from "./help_file";

export const tipsHiddenKey = "korvane-tips-hidden";
export const tipsFile = "help/tips.json";
export const tipIntervalMs = 30000;

/** The first tip shown: a random number in [0, 1) scaled to the number of tips, rounded down. */
export function firstTipIndex(random: number, count: number): number {
  if (count <= 0) return 0;
  return Math.min(count - 1, Math.floor(random * Math.max(1, count)));
}

/** The tip `step` places on from `index`, wrapping at both ends. */
export function stepTip(index: number, step: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}

/** The tips of a parsed tips file; anything else gives none. */
export function tipsOf(file: unknown): string[] {
  if (file === null || typeof file !== "object") return [];
  const tips = (file as { tips?: unknown }).tips;
  return Array.isArray(tips) ? tips.filter((t): t is string => typeof t === "string") : [];
}

function readHidden(): boolean {
  try {
    return localStorage.getItem(tipsHiddenKey) === "1";
  } catch {
    return false;
  }
}

function loadTips(): Promise<string[]> {
  return loadHelpFile(tipsFile, tipsOf);
}

export function TipsBar() {
  const [hidden, setHidden] = useState(readHidden);
  const [tips, setTips] = useState<string[]>([]);
  const [index, setIndex] = useState(0);
  const set = useAppStore((s) => s.set);
  const count = tips.length;

  useEffect(() => {
    let live = true;
    void loadTips().then((list) => {
      if (!live) return;
      setTips(list);
      setIndex(firstTipIndex(Math.random(), list.length));
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (count === 0) return;
    const timer = setInterval(() => setIndex((i) => stepTip(i, 1, count)), tipIntervalMs);
    return () => clearInterval(timer);
  }, [count]);

  if (hidden || count === 0) return null;
  const hide = () => {
    try {
      localStorage.setItem(tipsHiddenKey, "1");
    } catch {
      // storage unreachable: hidden for this page load only
    }
    setHidden(true);
  };
  return (
    <div className="tips">
      <span className="badge">Tip</span>
      <span className="grow">{tips[index]}</span>
      <span className="pager">
        <button
          className="link"
          title="Previous tip"
          onClick={() => setIndex((i) => stepTip(i, -1, count))}
        >
          ‹
        </button>
        <span className="small">
          {index + 1}/{count}
        </span>
        <button
          className="link"
          title="Next tip"
          onClick={() => setIndex((i) => stepTip(i, 1, count))}
        >
          ›
        </button>
      </span>
      <button className="link" onClick={() => set({ tab: "help" })}>
        Help &amp; FAQ ›
      </button>
      <button className="link" title="Hide tips (turn back on in Settings)" onClick={hide}>
        ✕
      </button>
    </div>
  );
}
