// The window buttons of the main window's title bar and of the Quick Tune card's bar.
import { useEffect, useState } from "react";
import { inDesktopShell, windowOps } from "../bridge";

const icons = {
  minimise: "M1 5.5h8",
  maximise: "M1.5 1.5h7v7h-7z",
  restore: "M2.5 3.5h4v4h-4z M3.5 2.5h4v4",
  close: "M1.5 1.5l7 7M8.5 1.5l-7 7",
};

/** Runs a window operation without waiting; a failure shows nothing. */
function quietly(op: () => Promise<unknown>): void {
  try {
    op().catch(() => {});
  } catch {
    // the shell refused at once: nothing to show
  }
}

function Icon({ path }: { path: string }) {
  return (
    <svg viewBox="0 0 10 10" aria-hidden="true">
      <path d={path} />
    </svg>
  );
}

/** Minimise, maximise or restore (left out when compact) and close; nothing outside the shell. */
export function WindowControls({ compact = false }: { compact?: boolean }) {
  const shell = inDesktopShell();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!shell) return;
    let live = true;
    const ask = () =>
      quietly(() =>
        windowOps.isMaximized().then((m) => {
          if (live) setMaximized(m === true);
        }),
      );
    ask();
    const stop = windowOps.onResized(ask);
    return () => {
      live = false;
      stop();
    };
  }, [shell]);

  if (!shell) return null;
  const middle = maximized ? "Restore" : "Maximise";
  return (
    <div className="winctl">
      <button title="Minimise" aria-label="Minimise" onClick={() => quietly(windowOps.minimize)}>
        <Icon path={icons.minimise} />
      </button>
      {compact ? null : (
        <button
          title={middle}
          aria-label={middle}
          onClick={() => quietly(windowOps.toggleMaximize)}
        >
          <Icon path={maximized ? icons.restore : icons.maximise} />
        </button>
      )}
      <button
        className="close"
        title="Close"
        aria-label="Close"
        onClick={() => quietly(windowOps.close)}
      >
        <Icon path={icons.close} />
      </button>
    </div>
  );
}
