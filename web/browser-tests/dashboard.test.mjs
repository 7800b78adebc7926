// The dashboard in a real browser against the running server, fed by the
// feeder. Screenshots of the map, species and events pages are written to
// FERNMARCH_SCREENSHOT_DIR.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, Feeder, launchBrowser, ServerProcess } from "./harness.mjs";

const SPAWN_X = 512000;
const SPAWN_Z = 512000;
const PASSWORD = "moss-and-fern";
const screenshotDir = process.env.FERNMARCH_SCREENSHOT_DIR || "screenshots";
mkdirSync(screenshotDir, { recursive: true });

// Creatures relative to the spawn point; dx/dz in blocks.
const CREATURES = [
  { uuid: "c-deer-1", species: "fern:deer", code: "game:deer-male", dx: 40, dz: 30 },
  { uuid: "c-wolf-1", species: "fern:wolf", code: "game:wolf-male", dx: -50, dz: -40 },
  { uuid: "c-hare-1", species: "fern:hare", code: "game:hare", dx: 60, dz: -70 },
];
const TRADER = { uuid: "t-1", code: "game:humanoid-trader-commoner", dx: -80, dz: 60 };
const VILLAGE = { id: "v-oak", name: "Oakby", dx: 100, y: 70, dz: 80 };
const PLAYER = { uid: "p-1", name: "Ann", dx: 20, dz: -100 };

let browser;
let open; // the server without a password
let feeder;
let optional = { players: true, villages: true };

async function feedWorld(f) {
  await f.send(`handshake world-browser ${SPAWN_X} ${SPAWN_Z}`);
  await f.send("heartbeat 100 3 4 5 6.5");
  for (const [cx, cz] of [
    [15998, 15999],
    [15999, 15999],
    [16000, 15990],
  ]) {
    await f.send(`chunk ${cx} ${cz}`);
  }
  // Patches north-east of the spawn point: climate region (1000, 999) covers
  // blocks 0 to 512 east and 512 to 0 north of it.
  await f.send("region 1000 999 160 120 150 40");
  for (const c of CREATURES) {
    await f.send(`creature ${c.uuid} ${c.species} ${c.code} ${SPAWN_X + c.dx} 110 ${SPAWN_Z + c.dz}`);
  }
  await f.send(`trader ${TRADER.uuid} ${TRADER.code} ${SPAWN_X + TRADER.dx} 110 ${SPAWN_Z + TRADER.dz}`);
  await f.send("event c-wolf-1 damage arrow");
  await f.send("event c-gone death fall");
  await f.send("event c-deer-1 tame");
  const players = await f.call(
    `players ${PLAYER.uid} ${PLAYER.name} ${SPAWN_X + PLAYER.dx} 112 ${SPAWN_Z + PLAYER.dz} survival`,
  );
  optional.players = answeredOk(players, "UpdatePlayers");
  const village = await f.call(
    `village ${VILLAGE.id} ${VILLAGE.name} ${SPAWN_X + VILLAGE.dx} ${VILLAGE.y} ${SPAWN_Z + VILLAGE.dz} 40`,
  );
  optional.villages = answeredOk(village, "SyncSettlements");
}

// An UNIMPLEMENTED answer (gRPC code 12) turns the cases that need that call
// into skips; any other failure fails.
function answeredOk(answer, call) {
  if (answer === "ok") return true;
  if (answer.startsWith("error 12 ")) return false;
  throw new Error(`${call}: ${answer}`);
}

async function newPage(server, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  await page.goto(server.baseUrl + (options.path ?? "/"));
  return page;
}

// The map page's canvas geometry after "Home": the spawn point in the middle
// at zoom 2.
async function homeView(page) {
  await page.keyboard.press("h");
  await eventually(async () => (await page.getByTestId("map-readout").textContent()).includes("zoom 2.0"), {
    what: "zoom 2 after Home",
  });
  const box = await page.getByTestId("map-canvas").boundingBox();
  return {
    at: (dx, dz) => ({ x: box.x + box.width / 2 + dx * 2, y: box.y + box.height / 2 + dz * 2 }),
  };
}

async function drawnCreatures(page) {
  return Number(await page.getByTestId("map-canvas").getAttribute("data-drawn-creatures"));
}

async function pixel(page, { x, y }) {
  return page.evaluate(
    ([px, py]) => {
      const canvas = document.querySelector("canvas");
      const rect = canvas.getBoundingClientRect();
      const ratio = canvas.width / rect.width;
      const data = canvas
        .getContext("2d")
        .getImageData(Math.floor((px - rect.left) * ratio), Math.floor((py - rect.top) * ratio), 1, 1).data;
      return [data[0], data[1], data[2]];
    },
    [x, y],
  );
}

async function tooltipText(page) {
  const tooltip = page.getByTestId("map-tooltip");
  return (await tooltip.count()) === 0 ? "" : tooltip.textContent();
}

before(async () => {
  browser = await launchBrowser();
  open = await ServerProcess.start();
  feeder = Feeder.start(open.grpcTarget);
  await feedWorld(feeder);
});

after(async () => {
  feeder?.stop();
  await open?.stop();
  await browser?.close();
});

describe("login", () => {
  it("asks for the password, refuses a wrong one and lets the right one in", async () => {
    const guarded = await ServerProcess.start({ auth: PASSWORD });
    try {
      const page = await newPage(guarded);
      const form = page.locator("form.login-card");
      await form.waitFor();
      assert.equal(await form.locator("h1").textContent(), "Fernmarch");
      const text = await form.textContent();
      assert.match(text, /Enter the server password to access the dashboard\./);
      assert.match(text, /Password is set via the -auth flag when starting the server\./);
      assert.equal(await form.locator("code").textContent(), "-auth");
      const field = page.getByPlaceholder("Password");
      assert.equal(await field.getAttribute("type"), "password");

      await field.fill("not-the-password");
      await page.getByRole("button", { name: "Log in" }).click();
      await page.getByText("Invalid password").waitFor();
      assert.equal(await field.inputValue(), "");

      await field.fill(PASSWORD);
      await page.getByRole("button", { name: "Log in" }).click();
      await page.getByRole("button", { name: "Log out" }).waitFor();
      const cookies = await page.context().cookies();
      assert.ok(cookies.some((c) => c.name === "fernmarch_token" && c.httpOnly));
      await page.getByTestId("connection").filter({ hasText: "Connected" }).waitFor();

      // A reload stays logged in; logging out shows the form again.
      await page.reload();
      await page.getByRole("button", { name: "Log out" }).waitFor();
      await page.getByRole("button", { name: "Log out" }).click();
      await page.getByPlaceholder("Password").waitFor();
      await page.reload();
      await page.getByPlaceholder("Password").waitFor();
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      await guarded.stop();
    }
  });

  it("goes straight to the dashboard without a password", async () => {
    const page = await newPage(open);
    await page.getByRole("button", { name: "Log out" }).waitFor();
    assert.equal(await page.getByPlaceholder("Password").count(), 0);
    await page.context().close();
  });
});

describe("frame", () => {
  it("shows the header, the server section with the calendar and counts, and the footer", async () => {
    const page = await newPage(open);
    const header = page.locator("header");
    await header.waitFor();
    assert.equal(await header.locator(".title").textContent(), "Fernmarch");
    assert.deepEqual(await header.locator("nav a").allTextContents(), ["Map", "Species", "Events"]);
    assert.ok(await page.getByRole("button", { name: "Toggle sidebar" }).isVisible());
    await page.getByTestId("connection").filter({ hasText: "Connected" }).waitFor();
    await eventually(async () => (await page.getByTestId("world-time").textContent()) === "Apr 5, 3 — 06:30", {
      what: "the world time",
    });
    const sidebar = page.locator("aside");
    const labels = await sidebar.locator(".sidebar-section").first().locator(".stat-label").allTextContents();
    assert.deepEqual(labels, [
      "Status",
      "World time",
      "Entities",
      "Regions",
      "Patches",
      "Settlements",
      "Chunks",
      "Players",
    ]);
    const entities = sidebar.locator(".stat-row", { hasText: "Entities" }).locator(".stat-value");
    await eventually(async () => (await entities.textContent()) === "4", { what: "4 entities in the sidebar" });
    assert.equal(await page.locator("footer").textContent(), "Fernmarch Ecosystem Server");

    await page.getByRole("button", { name: "Toggle sidebar" }).click();
    assert.equal(await sidebar.isVisible(), false);
    await page.getByRole("button", { name: "Toggle sidebar" }).click();
    assert.equal(await sidebar.isVisible(), true);

    // Client-side routes, also when loaded directly.
    await page.getByRole("link", { name: "Species" }).click();
    await page.getByRole("heading", { name: "Species Registry" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/species");
    await page.goto(open.baseUrl + "/events");
    await page.getByRole("heading", { name: "Event Log" }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("map", () => {
  it("draws the live creatures and moves them with the next snapshot", async () => {
    const page = await newPage(open);
    await eventually(async () => (await drawnCreatures(page)) === 4, { what: "4 creatures drawn" });
    const view = await homeView(page);
    const deer = CREATURES[0];
    const before = view.at(deer.dx, deer.dz);
    const background = await pixel(page, view.at(deer.dx + 7, deer.dz + 7));
    const deerColor = await pixel(page, before);
    assert.notDeepEqual(deerColor, background, "a dot is drawn where the deer is");

    await page.mouse.move(before.x, before.y);
    await eventually(async () => (await tooltipText(page)).includes("c-deer-1"), { what: "the deer's tooltip" });
    assert.match(await tooltipText(page), /fern:deer.*Position40, 110, 30/);

    // The next snapshot carries the new position.
    await feeder.send(`creature ${deer.uuid} ${deer.species} ${deer.code} ${SPAWN_X + 70} 110 ${SPAWN_Z + 45}`);
    const moved = view.at(70, 45);
    await eventually(async () => JSON.stringify(await pixel(page, moved)) === JSON.stringify(deerColor), {
      what: "the deer drawn at its new place",
    });
    assert.notDeepEqual(await pixel(page, before), deerColor, "nothing is left at the old place");
    await page.mouse.move(moved.x, moved.y);
    await eventually(async () => (await tooltipText(page)).includes("Position70, 110, 45"), {
      what: "the tooltip at the new place",
    });
    await page.screenshot({ path: join(screenshotDir, "map.png") });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("toggles layers with the buttons and their shortcuts and keeps zoom within its limits", async () => {
    const page = await newPage(open);
    await eventually(async () => (await drawnCreatures(page)) === 4, { what: "4 creatures drawn" });
    await homeView(page);
    const pressed = (name) => page.getByRole("button", { name: new RegExp(`^${name}`) }).getAttribute("aria-pressed");
    const cases = [
      { key: "e", button: "Creatures", initially: "true", drawnWhenOff: 1 },
      { key: "t", button: "Traders", initially: "true", drawnWhenOff: 3 },
      { key: "g", button: "Homes", initially: "true" },
      { key: "p", button: "Habitat", initially: "true" },
      { key: "d", button: "Heatmap", initially: "false" },
    ];
    for (const c of cases) {
      assert.equal(await pressed(c.button), c.initially, `${c.button} at start`);
      await page.keyboard.press(c.key);
      assert.equal(await pressed(c.button), c.initially === "true" ? "false" : "true", `${c.button} after ${c.key}`);
      if (c.drawnWhenOff !== undefined) {
        await eventually(async () => (await drawnCreatures(page)) === c.drawnWhenOff, { what: `${c.button} hidden` });
      }
      await page.getByRole("button", { name: new RegExp(`^${c.button}`) }).click();
      assert.equal(await pressed(c.button), c.initially, `${c.button} after a click`);
      await eventually(async () => (await drawnCreatures(page)) === 4, { what: `${c.button} back` });
    }

    // Zoom stays within 0.05 to 50.
    const canvas = await page.getByTestId("map-canvas").boundingBox();
    await page.mouse.move(canvas.x + 200, canvas.y + 200);
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -400);
    await eventually(async () => (await page.getByTestId("map-readout").textContent()).includes("zoom 50.0"), {
      what: "zoom 50",
    });
    for (let i = 0; i < 60; i++) await page.mouse.wheel(0, 400);
    await eventually(async () => (await page.getByTestId("map-readout").textContent()).includes("zoom 0.05"), {
      what: "zoom 0.05",
    });

    // Fit shows every live entity; Home goes back to zoom 2.
    await page.keyboard.press("f");
    await eventually(async () => !(await page.getByTestId("map-readout").textContent()).includes("zoom 0.05"), {
      what: "Fit zooms in",
    });
    assert.equal(await drawnCreatures(page), 4);
    await page.getByRole("button", { name: "Home H", exact: true }).click();
    await eventually(async () => (await page.getByTestId("map-readout").textContent()).includes("zoom 2.0"), {
      what: "Home at zoom 2",
    });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("pins a village's tooltip on click and copies its teleport command", async (t) => {
    if (!optional.villages) return t.skip("the server does not implement SyncSettlements yet");
    const page = await newPage(open);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: open.baseUrl });
    const view = await homeView(page);
    const village = view.at(VILLAGE.dx, VILLAGE.dz);
    // Villages come with the 5-second poll.
    await eventually(
      async () => {
        await page.mouse.move(village.x + 1, village.y + 1);
        await page.mouse.move(village.x, village.y);
        return (await tooltipText(page)).includes(VILLAGE.name);
      },
      { what: "the village's tooltip" },
    );
    const command = `/tp ${VILLAGE.dx} ${VILLAGE.y} ${VILLAGE.dz}`;
    assert.equal(await page.getByTestId("teleport-command").textContent(), command);
    await page.mouse.click(village.x, village.y);
    await page.locator(".map-tooltip.pinned").waitFor();
    // Pinned: moving away keeps it.
    await page.mouse.move(village.x - 300, village.y - 200);
    await page.waitForTimeout(200);
    assert.match(await tooltipText(page), /Oakby/);
    await page.getByRole("button", { name: "Copy teleport command" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
    await page.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.locator(".map-tooltip.pinned").count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("lists players and creature counts in the sidebar", async (t) => {
    const page = await newPage(open);
    const counts = page.locator("aside .species-count");
    await eventually(async () => (await counts.count()) === 3, { what: "three species counted" });
    assert.deepEqual((await counts.allTextContents()).sort(), ["fern:deer1", "fern:hare1", "fern:wolf1"]);
    const recent = page.locator("aside .event-list li");
    await eventually(async () => (await recent.count()) === 3, { what: "the recent events" });
    if (!optional.players) return t.skip("the server does not implement UpdatePlayers yet");
    const player = page.locator("aside").getByRole("button", { name: /Ann/ });
    await player.waitFor();
    await player.click();
    const view = await page.getByTestId("map-canvas").boundingBox();
    const centre = { x: view.x + view.width / 2, y: view.y + view.height / 2 };
    await page.mouse.move(centre.x, centre.y);
    await eventually(async () => (await tooltipText(page)).includes("Ann"), { what: "the player under the centre" });
    await page.context().close();
  });
});

describe("species page", () => {
  it("groups species by owner with their columns", async () => {
    const page = await newPage(open, { path: "/species" });
    await page.getByRole("heading", { name: "Species Registry" }).waitFor();
    await page.locator(".species-group").nth(1).waitFor();
    assert.deepEqual(await page.locator(".species-group h2").allTextContents(), ["fernmod", "hareworks"]);
    assert.deepEqual(await page.locator(".species-group").first().locator("th").allTextContents(), [
      "Species",
      "Growth Rate",
      "Carrying Cap",
      "Pop Range",
      "Entity Codes",
      "Prey",
    ]);
    const wolf = page.locator("tr", { hasText: "fern:wolf" });
    assert.deepEqual(await wolf.locator("td").allTextContents(), [
      "fern:wolf",
      "0.100",
      "50",
      "2 – 100",
      "game:wolf-male",
      "predator fern:deer",
    ]);
    assert.equal(await wolf.locator(".badge").textContent(), "predator");
    const deer = page.locator("tr", { hasText: "fern:deer" }).first();
    assert.equal(await deer.locator("td").nth(4).textContent(), "game:deer-male, game:deer-female");
    const info = page.locator("aside .sidebar-section", { hasText: "Species Info" });
    assert.deepEqual(await info.locator(".stat-row").allTextContents(), ["Total species3", "Addons2"]);
    await page.screenshot({ path: join(screenshotDir, "species.png") });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("events page", () => {
  it("filters by type, asks for the chosen size and shows the columns", async () => {
    const page = await newPage(open, { path: "/events" });
    await page.getByRole("heading", { name: "Event Log" }).waitFor();
    const rows = page.locator("table.events tbody tr");
    await eventually(async () => (await rows.count()) === 3, { what: "three events" });
    assert.deepEqual(await page.locator("table.events th").allTextContents(), ["Time", "Type", "Species", "UUID", "Details"]);
    const typeSelect = page.getByLabel("Type:");
    assert.deepEqual(await typeSelect.locator("option").allTextContents(), [
      "all",
      "death",
      "spawn-confirmed",
      "breed",
      "spawn-test",
      "damage",
      "tame",
      "migration",
    ]);
    const showSelect = page.getByLabel("Show:");
    assert.deepEqual(await showSelect.locator("option").allTextContents(), ["50", "100", "200"]);

    // Newest first: tame, death, damage.
    assert.deepEqual(await rows.locator("td:nth-child(2)").allTextContents(), ["tame", "death", "damage"]);
    const damage = await rows.nth(2).locator("td").allTextContents();
    assert.deepEqual(damage, ["500.0", "damage", "fern:wolf", "c-wolf-1", "arrow"]);
    assert.equal(await rows.nth(1).locator("td").nth(4).textContent(), '{"cause":"fall"}');

    await typeSelect.selectOption("death");
    assert.deepEqual(await rows.locator("td:nth-child(2)").allTextContents(), ["death"]);
    const asked = page.waitForRequest((request) => request.url().endsWith("/api/events/log?n=200"));
    await showSelect.selectOption("200");
    await asked;
    const summary = page.locator("aside .sidebar-section", { hasText: "Event Summary" });
    await eventually(async () => (await summary.locator(".stat-row").first().textContent()) === "Total events3", {
      what: "the event summary",
    });
    await typeSelect.selectOption("all");
    await page.screenshot({ path: join(screenshotDir, "events.png") });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("live feed", () => {
  it("shows Disconnected when the server stops", async () => {
    const page = await newPage(open);
    await page.getByTestId("connection").filter({ hasText: "Connected" }).waitFor();
    feeder.stop();
    feeder = null;
    await open.stop();
    await page.getByTestId("connection").filter({ hasText: "Disconnected" }).waitFor({ timeout: 15000 });
    await page.context().close();
  });
});
