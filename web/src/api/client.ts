// Every call the dashboard makes to the server: the login routes, the JSON
// polls and the live feed. Components fetch only through this module.

import { useEffect, useRef, useState } from "preact/hooks";
import LiveFeedWorker from "./liveFeedWorker?worker&inline";
import type { WorkerMessage } from "./liveFeedWorker";
import { LiveSnapshot, parseColumns, type SnapshotColumns } from "./liveSnapshot";
import type {
  Chunk,
  EntitySnapshot,
  EventRecord,
  Home,
  Patch,
  Player,
  PopulationHistory,
  Region,
  Settlement,
  Species,
  Status,
} from "./types";

// A data call answered with 401.
export class AuthError extends Error {
  constructor() {
    super("Unauthorized");
    this.name = "AuthError";
  }
}

// The error of a data call answered with any other non-2xx status.
export function httpError(status: number, statusText: string): Error {
  return new Error(`HTTP ${status}: ${statusText}`);
}

// Fetches `path` and parses its JSON body. Throws AuthError on 401 and
// httpError on other non-2xx answers.
export async function fetchJSON<T>(path: string, signal?: AbortSignal): Promise<T> {
  const response = await fetch(path, { credentials: "same-origin", signal });
  if (response.status === 401) throw new AuthError();
  if (!response.ok) throw httpError(response.status, response.statusText);
  return (await response.json()) as T;
}

// Runs `call`, and once more if it fails; the second failure is thrown.
export async function withOneRetry<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (first) {
    if (isAbort(first)) throw first;
    return await call();
  }
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === "AbortError";
}

// ---- Login -----------------------------------------------------------------

// True when the server answers the login check with 200.
export async function checkAuth(): Promise<boolean> {
  try {
    const response = await fetch("/api/auth/check", { credentials: "same-origin" });
    return response.status === 200;
  } catch {
    return false;
  }
}

// Posts the password; true on any 2xx answer.
export async function login(password: string): Promise<boolean> {
  try {
    const response = await fetch("/api/auth/login", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ password }),
    });
    return response.ok;
  } catch {
    return false;
  }
}

export async function logout(): Promise<void> {
  try {
    await fetch("/api/auth/logout", { method: "POST", credentials: "same-origin" });
  } catch {
    // The login form is shown either way.
  }
}

// ---- Polls -----------------------------------------------------------------

export const STATUS_INTERVAL_MS = 2000;
export const MAP_INTERVAL_MS = 5000;
export const SPECIES_INTERVAL_MS = 10000;
export const EVENTS_INTERVAL_MS = 5000;

export interface PollResult<T> {
  data: T | undefined;
  error: Error | undefined;
}

// Listeners told when any data call is answered with 401, so the
// application can check the login again.
const authFailureListeners = new Set<() => void>();

export function onAuthFailure(listener: () => void): () => void {
  authFailureListeners.add(listener);
  return () => authFailureListeners.delete(listener);
}

// Fetches `path` now and every `intervalMs` while mounted (not again on
// window focus); each failed fetch is retried once. Keeps the last good
// answer while a later fetch fails. A null path fetches nothing.
export function usePoll<T>(path: string | null, intervalMs: number): PollResult<T> {
  const [result, setResult] = useState<PollResult<T>>({ data: undefined, error: undefined });
  const inFlight = useRef(false);

  useEffect(() => {
    if (path === null) return undefined;
    const controller = new AbortController();
    let stopped = false;
    const run = async () => {
      if (inFlight.current) return;
      inFlight.current = true;
      try {
        const data = await withOneRetry(() => fetchJSON<T>(path, controller.signal));
        if (!stopped) setResult({ data, error: undefined });
      } catch (error) {
        if (stopped || isAbort(error)) return;
        const failure = error instanceof Error ? error : new Error(String(error));
        setResult((previous) => ({ data: previous.data, error: failure }));
        if (failure instanceof AuthError) authFailureListeners.forEach((listener) => listener());
      } finally {
        inFlight.current = false;
      }
    };
    void run();
    const timer = setInterval(() => void run(), intervalMs);
    return () => {
      stopped = true;
      clearInterval(timer);
      controller.abort();
      inFlight.current = false;
    };
  }, [path, intervalMs]);

  return result;
}

export const useStatus = () => usePoll<Status>("/api/status", STATUS_INTERVAL_MS);
export const useRegions = () => usePoll<Region[]>("/api/regions", MAP_INTERVAL_MS);
export const useChunks = () => usePoll<Chunk[]>("/api/chunks", MAP_INTERVAL_MS);
export const usePlayers = () => usePoll<Player[]>("/api/players", MAP_INTERVAL_MS);
export const usePatches = () => usePoll<Patch[]>("/api/patches", MAP_INTERVAL_MS);
export const useSettlements = () => usePoll<Settlement[]>("/api/settlements", MAP_INTERVAL_MS);
export const useHomes = () => usePoll<Home[]>("/api/homes", MAP_INTERVAL_MS);
export const HISTORY_INTERVAL_MS = 5000;

// The history path of `species`, over one patch or (patch null) the world.
export function historyPath(species: string, patch: string | null): string {
  const query = new URLSearchParams({ species });
  if (patch !== null) query.set("patch", patch);
  return `/api/history?${query.toString()}`;
}

// Polls the population history of `species` (nothing while it is null).
export const useHistory = (species: string | null, patch: string | null) =>
  usePoll<PopulationHistory>(species === null ? null : historyPath(species, patch), HISTORY_INTERVAL_MS);
export const useSpecies = () => usePoll<Species[]>("/api/species", SPECIES_INTERVAL_MS);
export const useEventLog = (n: number) =>
  usePoll<EventRecord[]>(`/api/events/log?n=${n}`, EVENTS_INTERVAL_MS);

// ---- Live feed -------------------------------------------------------------

export interface LiveFeed {
  // True while the event stream is open.
  connected: boolean;
  // The latest snapshot; null before the first one arrives.
  snapshot: LiveSnapshot | null;
}

// Keeps the event stream on /api/events open while mounted, in a worker
// that parses the snapshots off the main thread, or here when workers are
// unavailable. The browser reconnects by itself after a dropped connection.
export function useLiveFeed(): LiveFeed {
  const [feed, setFeed] = useState<LiveFeed>({ connected: false, snapshot: null });

  useEffect(() => {
    const opened = () => setFeed((previous) => ({ ...previous, connected: true }));
    const failed = () => setFeed((previous) => ({ ...previous, connected: false }));
    const arrived = (columns: SnapshotColumns) => setFeed({ connected: true, snapshot: new LiveSnapshot(columns) });
    let worker: Worker | null = null;
    try {
      worker = new LiveFeedWorker();
    } catch {
      worker = null;
    }
    if (worker) {
      worker.onmessage = (event: MessageEvent<WorkerMessage>) => {
        const message = event.data;
        if (message.type === "open") opened();
        else if (message.type === "error") failed();
        else arrived(message.columns);
      };
      worker.postMessage({ url: new URL("/api/events", window.location.href).href });
      const running = worker;
      return () => running.terminate();
    }
    const source = new EventSource("/api/events");
    source.onopen = opened;
    source.onerror = failed;
    source.onmessage = (message: MessageEvent<string>) => {
      const columns = parseColumns(message.data);
      if (columns) arrived(columns);
    };
    return () => source.close();
  }, []);

  return feed;
}

// Parses one live-feed message; null when it is not a JSON array.
export function parseSnapshot(text: string): EntitySnapshot[] | null {
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as EntitySnapshot[]) : null;
  } catch {
    return null;
  }
}
