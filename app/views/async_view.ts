// Calls that a view starts and whose answers matter only while the view is shown.
import { useEffect, useRef } from "react";
import { errorText } from "../bridge";

/** Calls `run` and hands its answer or error text to the callbacks while `alive()` holds. */
export function settle<T>(
  run: () => Promise<T>,
  alive: () => boolean,
  done: (answer: T) => void,
  failed: (text: string) => void,
): void {
  let request: Promise<T>;
  try {
    request = run();
  } catch (reason) {
    failed(errorText(reason));
    return;
  }
  request.then(
    (answer) => {
      if (alive()) done(answer);
    },
    (reason) => {
      if (alive()) failed(errorText(reason));
    },
  );
}

/** A ref that is true while the calling view is mounted. */
export function useAlive(): React.RefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
