import { afterEach, describe, expect, it, vi } from "vitest";
import { AuthError, fetchJSON, parseSnapshot, withOneRetry } from "./client";

afterEach(() => vi.unstubAllGlobals());

function answer(status: number, statusText: string, body = "[]") {
  return vi.fn(async () => new Response(body, { status, statusText }));
}

describe("fetchJSON", () => {
  it("names a 401 AuthError with the message Unauthorized", async () => {
    vi.stubGlobal("fetch", answer(401, "Unauthorized", "unauthorized\n"));
    const error = await fetchJSON("/api/status").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(AuthError);
    expect((error as Error).name).toBe("AuthError");
    expect((error as Error).message).toBe("Unauthorized");
  });

  it("words other failures as HTTP, the status and its text", async () => {
    vi.stubGlobal("fetch", answer(503, "Service Unavailable"));
    await expect(fetchJSON("/api/status")).rejects.toThrow("HTTP 503: Service Unavailable");
  });

  it("parses a 2xx body", async () => {
    vi.stubGlobal("fetch", answer(200, "OK", '[{"x":1,"z":2}]'));
    await expect(fetchJSON("/api/chunks")).resolves.toEqual([{ x: 1, z: 2 }]);
  });
});

describe("withOneRetry", () => {
  it("tries a failed call exactly once more", async () => {
    const failing = vi.fn(async () => {
      throw new Error("down");
    });
    await expect(withOneRetry(failing)).rejects.toThrow("down");
    expect(failing).toHaveBeenCalledTimes(2);

    let calls = 0;
    const flaky = vi.fn(async () => {
      if (calls++ === 0) throw new Error("once");
      return 7;
    });
    await expect(withOneRetry(flaky)).resolves.toBe(7);
    expect(flaky).toHaveBeenCalledTimes(2);
  });
});

describe("parseSnapshot", () => {
  it("accepts only JSON arrays", () => {
    expect(parseSnapshot("[]")).toEqual([]);
    expect(parseSnapshot('[{"uuid":"a"}]')).toEqual([{ uuid: "a" }]);
    expect(parseSnapshot("{}")).toBeNull();
    expect(parseSnapshot("not json")).toBeNull();
  });
});
