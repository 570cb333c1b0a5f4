// The engine loop for as long as the calling view is mounted.
import { useEffect } from "react";
import { createEngineLoop, pageEngineDeps } from "../engine/engine_loop";

/** Runs the engine loop for as long as the calling view is mounted. */
export function useEngineLoop(): void {
  useEffect(() => {
    const loop = createEngineLoop(pageEngineDeps());
    loop.start();
    return () => loop.stop();
  }, []);
}
