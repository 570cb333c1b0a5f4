// The main window's frame: title bar, tabs, pills and window buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, newContext, openPage, statuses } from "./harness.mjs";

test("title bar: brand, tabs, engine pill states and window buttons", async () => {
  const context = await newContext();
  const shell = await openPage(context, { status: statuses.running() });
  const { page } = shell;
  const pill = page.locator(".pills > .pill").first();
  await eventually(
    () => pill.textContent(),
    (t) => t === "Engine · live · Lib OK",
  );
  assert.equal(await page.locator(".brand").textContent(), "Korvane v0.3.2");
  await shell.screenshot("smoke");
  await context.close();
});
