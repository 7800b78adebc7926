// The world the browser tests feed through the feeder, and helpers for
// looking at the dashboard's pages.

import { eventually } from "./harness.mjs";

export const SPAWN_X = 512000;
export const SPAWN_Z = 512000;

// Creatures relative to the spawn point; dx/dz in blocks.
export const CREATURES = [
  { uuid: "c-deer-1", species: "fern:deer", code: "game:deer-male", dx: 40, dz: 30 },
  { uuid: "c-wolf-1", species: "fern:wolf", code: "game:wolf-male", dx: -50, dz: -40 },
  { uuid: "c-hare-1", species: "fern:hare", code: "game:hare", dx: 60, dz: -70 },
];
export const TRADER = { uuid: "t-1", code: "game:humanoid-trader-commoner", dx: -80, dz: 60 };
export const VILLAGE = { id: "v-oak", name: "Oakby", dx: 100, y: 70, dz: 80 };
export const PLAYER = { uid: "p-1", name: "Ann", dx: 20, dz: -100 };

// Builds the world the tests look at; answers which optional bridge calls
// the server implements.
export async function feedWorld(f) {
  const optional = { players: true, villages: true };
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
  return optional;
}

// An UNIMPLEMENTED answer (gRPC code 12) turns the cases that need that call
// into skips; any other failure fails.
function answeredOk(answer, call) {
  if (answer === "ok") return true;
  if (answer.startsWith("error 12 ")) return false;
  throw new Error(`${call}: ${answer}`);
}

export async function newPage(browser, server, options = {}) {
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
export async function homeView(page) {
  await page.keyboard.press("h");
  await eventually(async () => (await page.getByTestId("map-readout").textContent()).includes("zoom 2.0"), {
    what: "zoom 2 after Home",
  });
  const box = await page.getByTestId("map-canvas").boundingBox();
  return {
    at: (dx, dz) => ({ x: box.x + box.width / 2 + dx * 2, y: box.y + box.height / 2 + dz * 2 }),
  };
}

export async function drawnCreatures(page) {
  return Number(await page.getByTestId("map-canvas").getAttribute("data-drawn-creatures"));
}

export async function pixel(page, { x, y }) {
  return page.evaluate(
    ([px, py]) => {
      const canvas = document.querySelector('[data-testid="map-canvas"]');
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

export async function tooltipText(page) {
  const tooltip = page.getByTestId("map-tooltip");
  return (await tooltip.count()) === 0 ? "" : tooltip.textContent();
}

