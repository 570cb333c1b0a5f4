import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { curveResponseDb, parsePeq } from "../tuning/eq_curves";
import {
  autoEqBaseUrl,
  autoEqFileUrl,
  cacheLimit,
  cachePrefix,
  fetchCached,
  NoConnection,
  fetchCsvCurves,
  fetchPeqText,
  interpolateOnGrid,
  readCsvCurves,
} from "./autoeq_downloads";
import {
  forgetAutoEqIndex,
  loadAutoEqIndex,
  searchAutoEq,
  smartPick,
  smartPickSources,
  sourceRank,
  type AutoEqEntry,
} from "./autoeq_index";

const fixtures = join(__dirname, "fixtures");
const shippedIndex: AutoEqEntry[] = JSON.parse(
  readFileSync(join(__dirname, "../public/autoeq-index.json"), "utf8"),
);

const entry = (
  n: string,
  s: string,
  t = "over-ear",
  p = `${s}/${t}/${encodeURI(n)}`,
): AutoEqEntry => ({ n, p, s, t });

describe("index search", () => {
  const index = [
    entry("Sennheiser HD 600", "oratory1990"),
    entry("Sennheiser HD 650", "crinacle"),
    entry("HD 600 Clone", "Rtings", "in-ear"),
    entry("Önkyo A800", "Rtings"),
    entry("Onkyo A900", "Rtings"),
  ];

  it.each<[string, string, string[]]>([
    ["hd 600", "all", ["Sennheiser HD 600", "HD 600 Clone"]],
    ["600   hd", "all", ["Sennheiser HD 600", "HD 600 Clone"]],
    ["hd 600", "in-ear", ["HD 600 Clone"]],
    ["crinacle", "all", ["Sennheiser HD 650"]],
    ["ö", "all", ["Önkyo A800"]],
    ["ÖNKYO", "all", ["Önkyo A800"]],
    ["  ", "over-ear", ["Sennheiser HD 600", "Sennheiser HD 650", "Önkyo A800", "Onkyo A900"]],
  ])("%j in %s", (query, type, names) => {
    expect(searchAutoEq(index, query, type).map((e) => e.n)).toEqual(names);
  });

  it("stops at the limit in index order, and Smart Pick counts what the limit kept", () => {
    const many = Array.from({ length: 1000 }, (_, i) =>
      entry(`Model ${Math.floor(i / 4)}`, ["Filk", "Rtings", "crinacle", "Kazi"][i % 4]!),
    );
    const found = searchAutoEq(many, "model");
    expect(found).toHaveLength(300);
    expect(found[299]).toBe(many[299]);
    const rows = smartPick(found);
    expect(rows).toHaveLength(75);
    expect(rows[0]).toMatchObject({ n: "Model 0", s: "crinacle", more: 3 });
  });

  it("ranks sources by the preference list; unknown sources keep their order", () => {
    expect(sourceRank("oratory1990")).toBe(0);
    expect(sourceRank("Crinacle (new rig)")).toBe(1);
    expect(sourceRank("Filk")).toBe(99);
    expect(smartPick([entry("X", "Filk"), entry("x", "Kazi")])).toEqual([
      { ...entry("X", "Filk"), more: 1 },
    ]);
  });

  it("prefers sources that the shipped index holds, and searches it", () => {
    const sources = new Set(shippedIndex.map((e) => e.s));
    expect(smartPickSources.filter((s) => !sources.has(s))).toEqual([]);
    expect(smartPickSources).toHaveLength(9);
    const rows = smartPick(searchAutoEq(shippedIndex, "sony wh-1000xm4"));
    expect(rows.map((r) => r.n)).toContain("Sony WH-1000XM4");
  });
});

describe("download addresses", () => {
  it.each<[string, string, string]>([
    [
      "Rtings/over-ear/Sony%20WH-1000XM4",
      " ParametricEQ.txt",
      "Rtings/over-ear/Sony%20WH-1000XM4/Sony%20WH-1000XM4%20ParametricEQ.txt",
    ],
    ["./Kazi/in-ear/A,B+C", ".csv", "Kazi/in-ear/A,B+C/A%2CB%2BC.csv"],
    ["x/in-ear/A&B", ".csv", "x/in-ear/A&B/A%26B.csv"],
    ["x/in-ear/Au%CC%88R", ".csv", "x/in-ear/Au%CC%88R/Au%CC%88R.csv"],
    // "#" and "?" would end the path: they are escaped in both parts.
    ["x/in-ear/What?#1", ".csv", "x/in-ear/What%3F%231/What%3F%231.csv"],
  ])("%s", (p, suffix, tail) => {
    expect(autoEqFileUrl({ n: "", p, s: "x", t: "in-ear" }, suffix)).toBe(autoEqBaseUrl + tail);
  });
});

describe("downloads through the cache", () => {
  const fetchMock = vi.fn<typeof fetch>();
  const reply = (status: number, body: string) => Promise.resolve(new Response(body, { status }));

  beforeEach(() => {
    localStorage.clear();
    fetchMock.mockReset();
    vi.stubGlobal("fetch", fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  it("fetches once, then serves the stored text while the network is down", async () => {
    fetchMock.mockReturnValueOnce(reply(200, "Filter 1: ON PK Fc 100 Hz Gain 1 dB Q 1\n"));
    const e = entry("Sony WH-1000XM4", "Rtings");
    const first = await fetchPeqText(e);
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    expect(await fetchPeqText(e)).toBe(first);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => Promise<Response>, unknown]>([
    ["a 404", () => reply(404, "Not Found"), "download failed (404)"],
    [
      "a network failure",
      () => Promise.reject(new TypeError("Failed to fetch")),
      new NoConnection("Failed to fetch"),
    ],
  ])("%s fails with its text and stores nothing", async (_name, answer, failure) => {
    fetchMock.mockImplementation(answer);
    await expect(fetchCached("https://x/y")).rejects.toEqual(failure);
    expect(localStorage.getItem(cachePrefix + "https://x/y")).toBe(null);
  });

  it("tells a missing connection from a refused download", async () => {
    fetchMock.mockImplementation(() => Promise.reject(new TypeError("Load failed")));
    await expect(fetchCached("https://x/y")).rejects.toBeInstanceOf(NoConnection);
    fetchMock.mockImplementation(() => reply(503, "busy"));
    await expect(fetchCached("https://x/y")).rejects.not.toBeInstanceOf(NoConnection);
  });

  it("treats an empty stored text as absent and never stores a download that is not a profile", async () => {
    localStorage.setItem(
      cachePrefix + autoEqFileUrl(entry("A", "Rtings"), " ParametricEQ.txt"),
      "",
    );
    fetchMock.mockImplementation(() => reply(200, "<html>moved</html>"));
    expect(await fetchPeqText(entry("A", "Rtings"))).toBe("<html>moved</html>");
    expect(await fetchPeqText(entry("A", "Rtings"))).toBe("<html>moved</html>");
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it("keeps a bounded number of downloads, dropping the oldest", async () => {
    fetchMock.mockImplementation(() => reply(200, "text"));
    for (let i = 0; i <= cacheLimit; i++) await fetchCached(`https://x/${i}`);
    expect(localStorage.getItem(cachePrefix + "https://x/0")).toBe(null);
    expect(localStorage.getItem(cachePrefix + `https://x/${cacheLimit}`)).toBe("text");
    const kept = Object.keys(localStorage).filter((k) => k.startsWith(cachePrefix));
    expect(kept).toHaveLength(cacheLimit);
  });

  it("drops older downloads when the storage is full instead of failing", async () => {
    fetchMock.mockImplementation(() => reply(200, "text"));
    await fetchCached("https://x/old");
    const setItem = Storage.prototype.setItem;
    let refusals = 1;
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (
      this: Storage,
      k,
      v,
    ) {
      if (k.startsWith(cachePrefix) && refusals-- > 0)
        throw new DOMException("full", "QuotaExceededError");
      setItem.call(this, k, v);
    });
    expect(await fetchCached("https://x/new")).toBe("text");
    spy.mockRestore();
    expect(localStorage.getItem(cachePrefix + "https://x/old")).toBe(null);
    expect(localStorage.getItem(cachePrefix + "https://x/new")).toBe("text");
  });

  it("reads a real measurement table through the download", async () => {
    const dir = join(fixtures, "Rtings/over-ear/Sony WH-1000XM4");
    fetchMock.mockImplementation(() =>
      reply(200, readFileSync(join(dir, "Sony WH-1000XM4.csv"), "utf8")),
    );
    const curves = await fetchCsvCurves(entry("Sony WH-1000XM4", "Rtings"));
    expect(curves.freq[0]).toBe(20);
    expect(curves.raw[0]).toBe(10.35);
    expect(curves.target[0]).toBe(7.38);
    expect(curves.freq.length).toBeGreaterThan(600);
  });

  it("requests the index once; a missing asset stays failed", async () => {
    forgetAutoEqIndex();
    fetchMock.mockImplementation(() => reply(404, ""));
    await expect(loadAutoEqIndex()).rejects.toBe("AutoEq index missing; run npm run build in app/");
    await expect(loadAutoEqIndex()).rejects.toBe("AutoEq index missing; run npm run build in app/");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    forgetAutoEqIndex();
  });
});

describe("measurement tables and interpolation", () => {
  it.each<[string, string, { freq: number[]; raw: number[]; target: number[] }]>([
    [
      "columns found by name",
      "raw,frequency,target\r\n1,20,3\r\n2,40,\n",
      { freq: [20, 40], raw: [1, 2], target: [3, 0] },
    ],
    ["no target column", "frequency,raw\n20,1\n", { freq: [20], raw: [1], target: [Number.NaN] }],
    ["no raw column", "frequency,target\n20,1\n", { freq: [], raw: [], target: [] }],
    [
      "a cell that is no number",
      "frequency,raw\n20,x\n",
      { freq: [20], raw: [Number.NaN], target: [Number.NaN] },
    ],
  ])("%s", (_name, text, expected) => {
    expect(readCsvCurves(text)).toEqual(expected);
  });

  it.each<[string, number[], number[], number[], number[]]>([
    ["inside and ends held", [100, 200, 400], [0, 10, 30], [50, 150, 300, 800], [0, 5, 20, 30]],
    ["a single point", [100], [7], [10, 1000], [7, 7]],
    ["equal frequencies", [100, 100, 200], [1, 2, 3], [100, 150], [1, 2.5]],
  ])("%s", (_name, freq, values, grid, expected) => {
    const got = interpolateOnGrid(freq, values, grid);
    got.forEach((v, i) => expect(v).toBeCloseTo(expected[i]!, 9));
  });
});

describe("real AutoEq profiles against their published curves", () => {
  it.each([
    "Rtings/over-ear/Sony WH-1000XM4/Sony WH-1000XM4",
    "Innerfidelity/over-ear/Audio-Technica ATH-M50x/Audio-Technica ATH-M50x",
  ])("%s: the EQ curve matches the parametric_eq column within 0.1 dB", (base) => {
    const text = readFileSync(join(fixtures, base + " ParametricEQ.txt"), "utf8");
    const table = readFileSync(join(fixtures, base + ".csv"), "utf8")
      .trim()
      .split(/\r?\n/);
    const header = table[0]!.split(",");
    const fi = header.indexOf("frequency");
    const pi = header.indexOf("parametric_eq");
    const curve = { ...parsePeq(text), preamp: 0 };
    let worst = 0;
    for (const line of table.slice(1)) {
      const cells = line.split(",");
      const f = Number(cells[fi]);
      worst = Math.max(worst, Math.abs(curveResponseDb(curve, f, 44100) - Number(cells[pi])));
    }
    expect(worst).toBeLessThan(0.1);
  });
});
