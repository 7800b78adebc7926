import { describe, expect, it } from "vitest";
import { routeOf } from "./router";

describe("routeOf", () => {
  it.each([
    ["/", "/"],
    ["/species", "/species"],
    ["/species/", "/species"],
    ["/events", "/events"],
    ["/elsewhere", "/"],
    ["/api/status/", "/"],
  ])("%s shows %s", (path, route) => {
    expect(routeOf(path)).toBe(route);
  });
});
