// The map's tools in a real browser against the running server: the
// legend's counts, the view kept in the page address, following a
// creature, the search palette, touch pinch, and frame times with 20,000
// creatures (reported, not judged). Writes frame-times.json next to the
// screenshots.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, Feeder, launchBrowser, ServerProcess } from "./harness.mjs";
import {
  CREATURES,
  drawnCreatures,
  feedWorld,
  homeView,
  newPage as openPage,
  pixel,
  SPAWN_X,
  SPAWN_Z,
  TRADER,
  tooltipText,
} from "./world.mjs";

const screenshotDir = process.env.FERNMARCH_SCREENSHOT_DIR || "screenshots";
mkdirSync(screenshotDir, { recursive: true });

let browser;
let server;
let feeder;
let optional;
const newPage = (options) => openPage(browser, server, options);

const readout = (page) => page.getByTestId("map-readout").textContent();
const zoomOf = async (page) => Number(/zoom ([\d.]+)/.exec(await readout(page))[1]);

// The canvas's centre in page coordinates.
async function centre(page) {
  const box = await page.getByTestId("map-canvas").boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

before(async () => {
  browser = await launchBrowser();
  server = await ServerProcess.start();
  feeder = Feeder.start(server.grpcTarget);
  optional = await feedWorld(feeder);
});

after(async () => {
  feeder?.stop();
  await server?.stop();
  await browser?.close();
});

describe("legend", () => {
  it("counts match the live feed, and a species switched off is not drawn", async () => {
    const page = await newPage();
    await eventually(async () => (await drawnCreatures(page)) === 4, { what: "4 creatures drawn" });
    const entities = await (await page.request.get(server.baseUrl + "/api/entities")).json();
    const traders = entities.filter((e) => e.species_id === "fernmarch:trader").length;
    const legend = page.getByTestId("legend");
    assert.equal(await legend.getByTestId("legend-count-creatures").textContent(), String(entities.length - traders));
    assert.equal(await legend.getByTestId("legend-count-traders").textContent(), String(traders));
    for (const c of CREATURES) {
      const expected = entities.filter((e) => e.species_id === c.species).length;
      assert.equal(await legend.getByTestId(`legend-species-${c.species}`).textContent(), String(expected));
    }
    await eventually(async () => (await legend.getByTestId("legend-count-habitat").textContent()) === "1", {
      what: "the patch counted",
    });

    await legend.getByRole("checkbox", { name: /fern:wolf/ }).uncheck();
    await eventually(async () => (await drawnCreatures(page)) === 3, { what: "the wolf hidden" });
    await legend.getByRole("checkbox", { name: /Traders/ }).uncheck();
    await eventually(async () => (await drawnCreatures(page)) === 2, { what: "the trader hidden" });
    assert.equal(await page.getByRole("button", { name: /^Traders/ }).getAttribute("aria-pressed"), "false");
    await legend.getByRole("checkbox", { name: /fern:wolf/ }).check();
    await legend.getByRole("checkbox", { name: /Traders/ }).check();
    await eventually(async () => (await drawnCreatures(page)) === 4, { what: "all drawn again" });
    await page.context().close();
  });
});

describe("view in the address", () => {
  it("survives a reload, and the copy-link button copies it", async () => {
    const page = await newPage();
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.baseUrl });
    await homeView(page);
    await page.keyboard.press("d");
    const c = await centre(page);
    await page.mouse.move(c.x, c.y);
    await page.mouse.wheel(0, -300);
    await page.mouse.move(c.x + 100, c.y + 100);
    await page.mouse.down();
    await page.mouse.move(c.x + 60, c.y + 40, { steps: 4 });
    await page.mouse.up();
    // The address follows the view within a quarter of a second: wait until
    // it holds the layers, the zoom and the centre (read under the pointer,
    // to the block) the page shows.
    const zoom = await zoomOf(page);
    await page.mouse.move(c.x, c.y);
    const params = await eventually(
      async () => {
        const now = new URL(page.url()).searchParams;
        const [, x, z] = /^x (-?\d+), z (-?\d+)/.exec(await readout(page)) ?? [];
        const near = (a, b) => a !== undefined && Math.abs(Number(a) - Number(b)) <= 1;
        const sameZoom = Math.abs(Number(now.get("zoom")) - zoom) <= (zoom < 1 ? 0.005 : 0.05);
        const sameCentre = near(x, now.get("x")) && near(z, now.get("z"));
        return /heatmap/.test(now.get("layers") ?? "") && sameZoom && sameCentre && now;
      },
      { what: "the view in the address" },
    );
    await page.getByRole("button", { name: "Copy link" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), page.url());

    await page.reload();
    await page.getByTestId("map-canvas").waitFor();
    await eventually(async () => (await zoomOf(page)) === zoom, { what: `zoom ${zoom} after the reload` });
    assert.equal(await page.getByRole("button", { name: /^Heatmap/ }).getAttribute("aria-pressed"), "true");
    // The centre, relative to the spawn point, is where it was.
    const again = await centre(page);
    await page.mouse.move(again.x, again.y);
    await eventually(async () => (await readout(page)).startsWith(`x ${params.get("x")}, z ${params.get("z")}`), {
      what: "the same centre",
    });
    await page.context().close();
  });
});

describe("follow", () => {
  it("keeps a creature centred across snapshots, also after a reload", async () => {
    const page = await newPage();
    await eventually(async () => (await drawnCreatures(page)) === 4, { what: "4 creatures drawn" });
    const view = await homeView(page);
    const hare = CREATURES[2];
    const at = view.at(hare.dx, hare.dz);
    await page.mouse.move(at.x, at.y);
    await page.mouse.click(at.x, at.y);
    await page.getByRole("button", { name: "Follow" }).click();
    await page.getByRole("button", { name: /Following c-hare-1/ }).waitFor();
    const c = await centre(page);
    // Following re-centres the view on the next drawn frame: wait for the
    // hare's dot to arrive under the centre before taking its colour.
    const hareColor = await eventually(
      async () => {
        const colour = await pixel(page, c);
        return colour.some((v) => v !== 0) && colour;
      },
      { what: "the followed hare drawn at the centre" },
    );

    for (const [dx, dz] of [
      [90, -120],
      [140, -60],
    ]) {
      await feeder.send(`creature ${hare.uuid} ${hare.species} ${hare.code} ${SPAWN_X + dx} 110 ${SPAWN_Z + dz}`);
      await page.mouse.move(c.x, c.y);
      await eventually(async () => (await tooltipText(page)).includes(`Position${dx}, 110, ${dz}`), {
        what: `the hare centred at ${dx}, ${dz}`,
      });
      assert.deepEqual(await pixel(page, c), hareColor);
    }
    assert.equal(new URL(page.url()).searchParams.get("follow"), hare.uuid);
    await page.reload();
    await page.getByRole("button", { name: /Following c-hare-1/ }).waitFor();
    const after = await centre(page);
    await page.mouse.move(after.x, after.y);
    await eventually(async () => (await tooltipText(page)).includes("c-hare-1"), { what: "the hare centred after a reload" });

    // A pan by hand stops following.
    await page.mouse.move(after.x + 50, after.y + 50);
    await page.mouse.down();
    await page.mouse.move(after.x + 150, after.y + 90, { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.getByRole("button", { name: /Following/ }).count(), 0);
    await page.context().close();
  });
});

describe("search palette", () => {
  async function search(page, text, { key = "/" } = {}) {
    await page.keyboard.press(key);
    const input = page.getByPlaceholder(/Search players/);
    await input.waitFor();
    await eventually(() => input.evaluate((el) => el === document.activeElement), { what: "the palette focused" });
    await input.fill(text);
    return input;
  }

  it("finds species, patches and x z coordinates (and players when there are)", async () => {
    const page = await newPage();
    await eventually(async () => (await drawnCreatures(page)) === 4, { what: "4 creatures drawn" });
    await eventually(async () => (await page.getByTestId("legend-count-habitat").textContent()) === "1", {
      what: "the patch",
    });

    const wolf = CREATURES[1];
    let input = await search(page, "fern:wo");
    assert.match(await page.locator(".palette-item").first().textContent(), /Species.*fern:wolf/);
    await input.press("Enter");
    assert.equal(await page.getByPlaceholder(/Search players/).count(), 0);
    let c = await centre(page);
    await page.mouse.move(c.x, c.y);
    await eventually(async () => (await tooltipText(page)).includes(wolf.uuid), { what: "the wolf in the middle" });

    input = await search(page, `${TRADER.dx} ${TRADER.dz}`, { key: "Control+k" });
    assert.match(await page.locator(".palette-item").first().textContent(), /Coordinates/);
    await input.press("Enter");
    c = await centre(page);
    await page.mouse.move(c.x + 1, c.y);
    await page.mouse.move(c.x, c.y);
    await eventually(async () => (await tooltipText(page)).includes("Trader: commoner"), { what: "the trader in the middle" });

    input = await search(page, "patch-");
    assert.match(await page.locator(".palette-item").first().textContent(), /Patch.*patch-\d+/);
    await input.press("Enter");
    // The patch (one climate region, 512 blocks) fills the view.
    const box = await page.getByTestId("map-canvas").boundingBox();
    const expected = Math.min(box.width - 80, box.height - 80) / 512;
    await eventually(async () => Math.abs((await zoomOf(page)) - expected) < 0.05, { what: `zoom near ${expected}` });

    await search(page, "zzz-nothing");
    await page.getByText("Nothing found").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.getByPlaceholder(/Search players/).count(), 0);
    if (optional.players) {
      input = await search(page, "Ann");
      assert.match(await page.locator(".palette-item").first().textContent(), /Player.*Ann/);
    }
    await page.context().close();
  });
});

describe("touch", () => {
  it("a two-finger pinch zooms in and out", async () => {
    const page = await newPage({ hasTouch: true });
    await homeView(page);
    const c = await centre(page);
    const cdp = await page.context().newCDPSession(page);
    const touch = (type, spread) =>
      cdp.send("Input.dispatchTouchEvent", {
        type,
        touchPoints:
          type === "touchEnd"
            ? []
            : [
                { x: c.x - spread, y: c.y, id: 1 },
                { x: c.x + spread, y: c.y, id: 2 },
              ],
      });
    const pinch = async (from, to) => {
      await touch("touchStart", from);
      for (let i = 1; i <= 5; i++) await touch("touchMove", from + ((to - from) * i) / 5);
      await touch("touchEnd", to);
    };
    await pinch(50, 150);
    await eventually(async () => Math.abs((await zoomOf(page)) - 6) < 0.2, { what: "zoom 6 after spreading 100 to 300 px" });
    await pinch(150, 50);
    await eventually(async () => Math.abs((await zoomOf(page)) - 2) < 0.1, { what: "zoom 2 after pinching back" });
    await page.context().close();
  });
});

// Pans back and forth for about three seconds (so that at least one
// snapshot arrives meanwhile) and reports the intervals between animation
// frames and the renderer's own drawing time.
async function measurePanning(page, box) {
  await page.evaluate(() => {
    window.frameIntervals = [];
    window.drawTimes = [];
    let last = performance.now();
    const canvas = document.querySelector('[data-testid="map-canvas"]');
    const tick = (now) => {
      window.frameIntervals.push(now - last);
      window.drawTimes.push(Number(canvas.dataset.drawMs));
      last = now;
      if (window.frameIntervals.length < 2000) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  const started = Date.now();
  for (let i = 0; Date.now() - started < 3000; i++) {
    await page.mouse.move(box.x + box.width / 2 + 150 * Math.sin(i / 10), box.y + box.height / 2 + 80 * Math.cos(i / 13));
  }
  await page.mouse.up();
  const { intervals, draws, drawn } = await page.evaluate(() => {
    const result = {
      intervals: window.frameIntervals.slice(2),
      draws: window.drawTimes,
      drawn: Number(document.querySelector('[data-testid="map-canvas"]').dataset.drawnCreatures),
    };
    window.frameIntervals.length = 2000;
    return result;
  });
  assert.ok(intervals.length > 10, "frames were drawn while panning");
  const sorted = [...intervals].sort((a, b) => a - b);
  const quantile = (q) => Math.round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] * 10) / 10;
  const drawSorted = draws.filter(Number.isFinite).sort((a, b) => a - b);
  return {
    drawnInLastFrame: drawn,
    frames: intervals.length,
    seconds: Math.round((Date.now() - started) / 100) / 10,
    frameIntervalMs: { p50: quantile(0.5), p95: quantile(0.95), p99: quantile(0.99), max: quantile(1) },
    drawMs: { p50: drawSorted[Math.floor(drawSorted.length / 2)], max: drawSorted.at(-1) },
  };
}

describe("population history", () => {
  it("the chart shows a population that changed", async () => {
    // Later ticks seed and grow the patches' populations.
    for (const t of [200, 300, 400, 500, 600]) await feeder.send(`heartbeat ${t} 3 4 5 6.5`);
    const page = await newPage();
    const summary = page.getByTestId("history-summary");
    const sampleCount = async () => Number(/^(\d+) samples/.exec((await summary.textContent()) ?? "")?.[1] ?? 0);
    await eventually(async () => (await sampleCount()) >= 3, {
      what: "at least 3 world-total samples",
    });
    const species = await page.getByTestId("history-species").inputValue();
    const world = await (await page.request.get(`${server.baseUrl}/api/history?species=${encodeURIComponent(species)}`)).json();
    assert.equal(world.patch, null);
    assert.ok(new Set(world.populations).size > 1, `population changed: ${world.populations}`);
    assert.ok((await summary.textContent()).includes(`now ${world.populations.at(-1).toFixed(1)}`));
    assert.ok((await page.locator("[data-testid=history-chart] canvas").count()) >= 1);

    // One patch's series.
    const patchId = await page.getByTestId("history-patch").locator("option").nth(1).getAttribute("value");
    await page.getByTestId("history-patch").selectOption(patchId);
    const one = await (
      await page.request.get(`${server.baseUrl}/api/history?species=${encodeURIComponent(species)}&patch=${encodeURIComponent(patchId)}`)
    ).json();
    await eventually(async () => (await summary.textContent()).startsWith(`${one.populations.length} samples`), {
      what: "the patch's samples",
    });
    await page.getByTestId("history").screenshot({ path: join(screenshotDir, "history.png") });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("frame times", () => {
  it("are measured while panning over 20,000 creatures", async () => {
    await feeder.send(`herd many fern:deer game:deer-male 20000 ${SPAWN_X} ${SPAWN_Z} 1500`);
    const page = await newPage();
    await eventually(async () => (await page.getByTestId("legend-species-fern:deer").textContent()) === "20001", {
      what: "20,000 creatures in the live feed",
      timeoutMs: 30000,
    });
    await page.keyboard.press("f");
    const box = await page.getByTestId("map-canvas").boundingBox();
    const withCreatures = await measurePanning(page, box);
    await page.screenshot({ path: join(screenshotDir, "map-20000.png") });
    // The same panning with the creatures layer off, for comparison.
    await page.keyboard.press("e");
    const withoutCreatures = await measurePanning(page, box);
    const report = { creatures: 20004, withCreatures, withoutCreatures };
    writeFileSync(join(screenshotDir, "frame-times.json"), JSON.stringify(report, null, 2) + "\n");
    console.log("frame times with 20,000 creatures:", JSON.stringify(report));
    await page.context().close();
  });
});
