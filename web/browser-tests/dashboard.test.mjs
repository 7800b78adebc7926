// The dashboard in a real browser against the running server, fed by the
// feeder. Screenshots of the map, species and events pages are written to
// FERNMARCH_SCREENSHOT_DIR.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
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
  tooltipText,
  VILLAGE,
} from "./world.mjs";

const newPage = (server, options) => openPage(browser, server, options);

const PASSWORD = "moss-and-fern";
const screenshotDir = process.env.FERNMARCH_SCREENSHOT_DIR || "screenshots";
mkdirSync(screenshotDir, { recursive: true });

let browser;
let open; // the server without a password
let feeder;
let optional;

before(async () => {
  browser = await launchBrowser();
  open = await ServerProcess.start();
  feeder = Feeder.start(open.grpcTarget);
  optional = await feedWorld(feeder);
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
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("screenshots", () => {
  it("of the map, species and events pages in a livelier world", async () => {
    // Three more climate regions around the spawn point, herds in them, and
    // a few more events.
    await feeder.send("region 999 999 60 200 30 120");
    await feeder.send("region 999 1000 200 60 10 20");
    await feeder.send("region 1000 1000 120 160 200 90");
    await feeder.send(`herd shot-deer fern:deer game:deer-female 60 ${SPAWN_X + 220} ${SPAWN_Z + 200} 150`);
    await feeder.send(`herd shot-wolf fern:wolf game:wolf-male 25 ${SPAWN_X - 230} ${SPAWN_Z - 180} 120`);
    await feeder.send(`herd shot-hare fern:hare game:hare 80 ${SPAWN_X - 200} ${SPAWN_Z + 220} 160`);
    for (let i = 0; i < 6; i++) await feeder.send(`event shot-deer-${i} death ${i % 2 ? "player:Ann" : "wolf"}`);
    await feeder.send("event shot-hare-3 breed");

    const page = await newPage(open);
    await eventually(async () => (await page.locator("aside .species-count").allTextContents()).includes("fern:hare81"), {
      what: "the herds in the live feed",
    });
    await page.keyboard.press("f");
    // Patches come with the 5-second poll.
    await eventually(async () => Number(await page.getByTestId("legend-count-habitat").textContent()) >= 4, {
      what: "the new patches",
    });
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(screenshotDir, "map.png") });
    await page.getByRole("link", { name: "Species" }).click();
    await page.locator(".species-group").nth(1).waitFor();
    await page.screenshot({ path: join(screenshotDir, "species.png") });
    await page.getByRole("link", { name: "Events" }).click();
    await eventually(async () => (await page.locator("table.events tbody tr").count()) >= 10, { what: "the events" });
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
