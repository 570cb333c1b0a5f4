// Computed styles of the theme's measures on the built page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cardViewport, eventually, newContext, openPage, statuses } from "./harness.mjs";

/** Computed style properties of the first element matching `selector`. */
const styleOf = (page, selector, props) =>
  page
    .locator(selector)
    .first()
    .evaluate((el, names) => {
      const cs = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]));
    }, props);

/** Adds elements of other views' classes to the page, to measure the rules they get. */
const addProbe = (page, html) =>
  page.evaluate((h) => {
    const probe = document.createElement("div");
    probe.id = "probe";
    probe.innerHTML = h;
    document.querySelector("main").append(probe);
  }, html);

test("body, type, and text selectable only in the two boxes", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { status: statuses.running() });
  await page.locator(".tips").waitFor();
  const body = await styleOf(page, "body", [
    "background-color",
    "color",
    "font-size",
    "font-family",
    "overflow",
    "user-select",
    "color-scheme",
  ]);
  const root = await styleOf(page, "html", ["background-color", "color-scheme"]);
  assert.deepEqual(root, { "background-color": "rgb(13, 15, 18)", "color-scheme": "dark" });
  assert.equal(body.color, "rgb(230, 233, 238)");
  assert.equal(body["font-size"], "13px");
  assert.match(
    body["font-family"],
    /^system-ui, Cantarell, "Noto Sans", "DejaVu Sans", sans-serif/,
  );
  assert.equal(body.overflow, "hidden");
  assert.equal(body["user-select"], "none");

  await addProbe(
    page,
    '<textarea class="peq">Preamp: -6.2 dB</textarea><div class="obs-url">http://127.0.0.1:47800/overlay</div>',
  );
  assert.equal((await styleOf(page, ".peq", ["user-select"]))["user-select"], "text");
  assert.equal((await styleOf(page, ".obs-url", ["user-select"]))["user-select"], "text");
  assert.match(
    (await styleOf(page, ".peq", ["font-family"]))["font-family"],
    /Consolas.*monospace/,
  );

  // A drag over the tip selects nothing; a drag over the address box selects its text.
  const drag = async (selector) => {
    await page.locator(selector).scrollIntoViewIfNeeded();
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    return page.evaluate(() => String(getSelection()));
  };
  assert.equal(await drag(".tips .grow"), "");
  assert.equal(await drag(".statusbar .summary"), "");
  assert.equal(await drag(".obs-url"), "http://127.0.0.1:47800/overlay");
  await context.close();
});

test("frame measures: title row, tabs, pills, window buttons, dock and status bar", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { status: statuses.running() });
  await page.locator(".tips").waitFor();
  const height = (s) =>
    page
      .locator(s)
      .first()
      .evaluate((e) => e.getBoundingClientRect().height);
  assert.equal(await height(".titlebar"), 38);
  assert.equal(await height(".tabrow"), 42);
  assert.deepEqual(await styleOf(page, ".titlebar", ["background-color", "padding-left", "gap"]), {
    "background-color": "rgb(13, 15, 18)",
    "padding-left": "14px",
    gap: "8px",
  });
  assert.deepEqual(await styleOf(page, ".topbar", ["background-color", "border-bottom"]), {
    "background-color": "rgb(21, 25, 32)",
    "border-bottom": "1px solid rgb(38, 44, 55)",
  });
  assert.deepEqual(await styleOf(page, ".brand img", ["width", "height", "pointer-events"]), {
    width: "20px",
    height: "20px",
    "pointer-events": "none",
  });
  assert.deepEqual(await styleOf(page, ".tabs button.on", ["color", "box-shadow", "font-weight"]), {
    color: "rgb(230, 233, 238)",
    "box-shadow": "rgb(255, 90, 95) 0px -2px 0px 0px inset",
    "font-weight": "600",
  });
  assert.equal(
    (await styleOf(page, ".tabs button:not(.on)", ["color"])).color,
    "rgb(139, 147, 161)",
  );
  assert.deepEqual(
    await styleOf(page, ".pill.ok", ["border-radius", "padding", "font-size", "color"]),
    {
      "border-radius": "999px",
      padding: "3px 10px",
      "font-size": "12px",
      color: "rgb(230, 233, 238)",
    },
  );
  assert.deepEqual(await styleOf(page, ".pill.ok .dot", ["width", "height", "background-color"]), {
    width: "7px",
    height: "7px",
    "background-color": "rgb(71, 209, 108)",
  });
  const winButtons = await page
    .locator(".titlebar .winctl button")
    .evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().width));
  assert.deepEqual(winButtons, [46, 46, 46]);
  assert.deepEqual(
    await styleOf(page, ".winctl svg", ["width", "height", "fill", "stroke", "stroke-width"]),
    {
      width: "10px",
      height: "10px",
      fill: "none",
      stroke: "rgb(230, 233, 238)",
      "stroke-width": "1px",
    },
  );
  await page.locator(".winctl button.close").hover();
  assert.equal(
    (await styleOf(page, ".winctl button.close", ["background-color"]))["background-color"],
    "rgb(196, 43, 28)",
  );
  assert.deepEqual(await styleOf(page, ".dock", ["background-color", "padding", "border-top"]), {
    "background-color": "rgb(21, 25, 32)",
    padding: "8px 14px",
    "border-top": "1px solid rgb(38, 44, 55)",
  });
  assert.deepEqual(
    await styleOf(page, ".statusbar", [
      "background-color",
      "font-size",
      "padding",
      "white-space",
      "font-variant-numeric",
    ]),
    {
      "background-color": "rgb(13, 15, 18)",
      "font-size": "11.5px",
      padding: "5px 14px",
      "white-space": "nowrap",
      "font-variant-numeric": "tabular-nums",
    },
  );
  assert.deepEqual(await styleOf(page, ".meter", ["width", "height", "border-radius"]), {
    width: "70px",
    height: "6px",
    "border-radius": "3px",
  });
  assert.deepEqual(await styleOf(page, ".tips", ["background-color", "font-size", "padding"]), {
    "background-color": "rgb(21, 25, 32)",
    "font-size": "12.5px",
    padding: "6px 16px",
  });
  assert.deepEqual(
    await styleOf(page, ".dock .toggle.on", ["width", "height", "background-color"]),
    {
      width: "42px",
      height: "24px",
      "background-color": "rgb(71, 209, 108)",
    },
  );
  const knob = await page.locator(".dock .toggle.on").evaluate((e) => {
    const cs = getComputedStyle(e, "::after");
    return [cs.width, cs.height, cs.left, cs.top, cs.backgroundColor];
  });
  assert.deepEqual(knob, ["18px", "18px", "21px", "3px", "rgb(6, 32, 25)"]);
  await context.close();
});

test("the accent variable drives chips, segments and sliders", async () => {
  const context = await newContext(cardViewport);
  const { page } = await openPage(context, { label: null, query: "?view=card" });
  await page.locator(".quick .chip.on").waitFor();
  const looks = () =>
    page.evaluate(() => {
      const cs = (s) => getComputedStyle(document.querySelector(s));
      return {
        chip: [cs(".chip.on").borderColor, cs(".chip.on").color],
        seg: cs(".seg button.on").backgroundColor,
        range: cs('input[type="range"]').accentColor,
        chipOff: cs(".chip:not(.on)").borderColor,
      };
    });
  assert.deepEqual(await looks(), {
    chip: ["rgb(46, 230, 197)", "rgb(46, 230, 197)"],
    seg: "rgb(46, 230, 197)",
    range: "rgb(46, 230, 197)",
    chipOff: "rgb(38, 44, 55)",
  });
  await page.evaluate(() => document.documentElement.style.setProperty("--accent", "#ff00ff"));
  assert.deepEqual(await looks(), {
    chip: ["rgb(255, 0, 255)", "rgb(255, 0, 255)"],
    seg: "rgb(255, 0, 255)",
    range: "rgb(255, 0, 255)",
    chipOff: "rgb(38, 44, 55)",
  });
  await context.close();
});

test("narrow windows: the 1320, 1280 and 1100 pixel rules", async () => {
  const context = await newContext();
  const { page } = await openPage(context, { status: statuses.running() });
  await addProbe(
    page,
    '<div class="three"><div></div><div></div><div></div></div>' +
      '<div class="tune-grid"><div></div><div></div><div class="third"></div></div>' +
      '<div class="tune-grid" style="grid-template-columns: 380px 1fr"><div></div><div></div></div>' +
      '<div class="guide-body"><div></div><div></div></div>',
  );
  const measure = async (width) => {
    await page.setViewportSize({ width, height: 820 });
    return page.evaluate(() => {
      const cs = (s) => getComputedStyle(document.querySelector(s));
      const columns = (s) => cs(s).gridTemplateColumns.split(" ").length;
      return {
        out: cs(".dock .out").width,
        outLabel: cs(".dock .out-label").display,
        vol: cs(".dock .vol").width,
        dockGap: cs(".dock").gap,
        groupGap: cs(".dock .group").gap,
        muteMin: cs(".dock .mute-btn").minWidth,
        three: columns("#probe .three"),
        tuneGrid: columns("#probe .tune-grid"),
        third: cs("#probe .third").gridColumnStart + "/" + cs("#probe .third").gridColumnEnd,
        autoEq: cs("#probe .tune-grid[style]").gridTemplateColumns.split(" ")[0],
        guide: columns("#probe .guide-body"),
      };
    });
  };
  const wide = {
    out: "230px",
    outLabel: "inline",
    vol: "120px",
    dockGap: "8px 12px",
    groupGap: "8px",
    muteMin: "88px",
  };
  const dockNarrow = {
    out: "140px",
    outLabel: "none",
    vol: "80px",
    dockGap: "8px",
    groupGap: "6px",
    muteMin: "0px",
  };
  const threeCols = { three: 3, guide: 2, autoEq: "380px" };
  assert.deepEqual(await measure(1321), { ...wide, ...threeCols, tuneGrid: 3, third: "auto/auto" });
  assert.deepEqual(await measure(1320), {
    ...dockNarrow,
    ...threeCols,
    tuneGrid: 3,
    third: "auto/auto",
  });
  assert.deepEqual(await measure(1281), {
    ...dockNarrow,
    ...threeCols,
    tuneGrid: 3,
    third: "auto/auto",
  });
  assert.deepEqual(await measure(1280), {
    ...dockNarrow,
    ...threeCols,
    tuneGrid: 2,
    third: "1/-1",
  });
  assert.deepEqual(await measure(1101), {
    ...dockNarrow,
    ...threeCols,
    tuneGrid: 2,
    third: "1/-1",
  });
  assert.deepEqual(await measure(1099), {
    ...dockNarrow,
    three: 2,
    guide: 1,
    autoEq: "380px",
    tuneGrid: 2,
    third: "1/-1",
  });
  await context.close();
});

test("card measures: padding, gap and slider rows", async () => {
  const context = await newContext(cardViewport);
  const { page } = await openPage(context, { label: "card", query: "?view=card" });
  await page.locator(".quick").waitFor();
  assert.deepEqual(await styleOf(page, ".quick", ["padding", "gap", "overflow-y"]), {
    padding: "14px",
    gap: "8px",
    "overflow-y": "auto",
  });
  assert.deepEqual(await styleOf(page, ".qbar", ["height", "background-color", "border-bottom"]), {
    height: "36px",
    "background-color": "rgb(13, 15, 18)",
    "border-bottom": "1px solid rgb(38, 44, 55)",
  });
  assert.match(
    (await styleOf(page, ".quick .slider", ["grid-template-columns"]))["grid-template-columns"],
    /^70px \S+ 40px$/,
  );
  const select = await page.locator(".quick select").first().boundingBox();
  assert.equal(select.width, cardViewport.width - 28);
  await eventually(
    () => page.evaluate(() => document.querySelector(".quick").scrollHeight),
    (h) => h <= cardViewport.height,
  );
  await context.close();
});
