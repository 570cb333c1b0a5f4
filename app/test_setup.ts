// Lets tests drive React rendering with act().
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom has no canvas: views under test get a plot that draws nothing (the graph's own tests
// replace it with a recorder of what the graph asks of it).
import { vi } from "vitest";
vi.mock("uplot", () => ({
  default: class {
    setData() {}
    setSize() {}
    destroy() {}
  },
}));
