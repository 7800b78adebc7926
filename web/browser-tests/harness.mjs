// Test support for the dashboard's browser tests: the real server binary,
// the feeder that plays the bridge, and Chromium driven by playwright-core.

import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// A TCP port on loopback that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the browser tests through ctest)`);
  return value;
}

// The server binary with its gRPC and web ports on free loopback ports.
export class ServerProcess {
  static async start({ auth = "" } = {}) {
    const server = new ServerProcess();
    server.grpcPort = await freePort();
    server.webPort = await freePort();
    const args = [`--port=${server.grpcPort}`, `--web-port=${server.webPort}`];
    if (auth) args.push(`--auth=${auth}`);
    server.child = spawn(required("FERNMARCH_BINARY"), args, { stdio: ["ignore", "ignore", "pipe"] });
    server.lines = [];
    server.exited = new Promise((resolve) => server.child.once("exit", (code, signal) => resolve({ code, signal })));
    createInterface({ input: server.child.stderr }).on("line", (line) => server.lines.push(line));
    await server.waitForLine("Web UI available at", 20000);
    return server;
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.webPort}`;
  }

  get grpcTarget() {
    return `127.0.0.1:${this.grpcPort}`;
  }

  async waitForLine(text, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.lines.some((line) => line.includes(text))) return;
      if (this.child.exitCode !== null) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`server did not log ${JSON.stringify(text)}; its output:\n${this.lines.join("\n")}`);
  }

  // Stops the server (SIGTERM, then SIGKILL after 10 seconds).
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
    await this.exited;
    clearTimeout(timer);
  }
}

// The feeder program: one bridge call per command, answered "ok" or
// "error CODE MESSAGE".
export class Feeder {
  static start(grpcTarget) {
    const feeder = new Feeder();
    feeder.child = spawn(required("FERNMARCH_FEEDER"), [grpcTarget], { stdio: ["pipe", "pipe", "inherit"] });
    feeder.waiting = [];
    createInterface({ input: feeder.child.stdout }).on("line", (line) => feeder.waiting.shift()?.(line));
    return feeder;
  }

  // Sends one command; resolves with its answer line.
  call(command) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(command + "\n");
    });
  }

  // Sends one command and fails unless it answers "ok".
  async send(command) {
    const answer = await this.call(command);
    if (answer !== "ok") throw new Error(`feeder: ${command} -> ${answer}`);
  }

  stop() {
    this.child.stdin.end("quit\n");
  }
}

// The Chromium found on PATH (or in CHROMIUM), never a downloaded one.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // Try the next name.
    }
  }
  throw new Error("chromium not found on PATH (tools/install-deps.sh --test installs it)");
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Polls `check` until it returns a truthy value; returns that value.
export async function eventually(check, { timeoutMs = 15000, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}
