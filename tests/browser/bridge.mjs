// Starts the real bridge binary (NIMO_BRIDGE_BIN) headless with a temporary HOME, and Chromium
// (/usr/bin/chromium) with a fresh profile, for the page tests.

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const PORT = 47711;
export const BASE = `http://127.0.0.1:${PORT}`;

// Sanitizer builds: the runtime's settings reach the bridge, and a report it writes fails the run.
const SANITIZER_VARIABLES = ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"];
const SANITIZER_MARKERS = ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"];

function sanitizerEnvironment() {
  const found = {};
  for (const name of SANITIZER_VARIABLES) if (process.env[name] !== undefined) found[name] = process.env[name];
  return found;
}

function sanitizerReport(text) {
  const starts = SANITIZER_MARKERS.map((marker) => text.indexOf(marker)).filter((at) => at >= 0);
  if (starts.length === 0) return null;
  const first = Math.min(...starts);
  return text.slice(text.lastIndexOf("\n", first) + 1).slice(0, 20000);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/// One run of the bridge. `env` adds to (or, with null values, removes from) its environment.
export class Bridge {
  constructor(home, process, output) {
    this.home = home;
    this.process = process;
    this.output = output;
  }

  /// Starts the bridge; while another run holds the port, waits for it (up to 5 minutes).
  static async start(options = {}) {
    const deadline = Date.now() + 300000;
    for (;;) {
      while (Date.now() < deadline && (await portOpen(PORT))) await sleep(200);
      try {
        return await Bridge.startOnce(options);
      } catch (error) {
        if (!String(error.message).includes("Address already in use") || Date.now() > deadline) throw error;
      }
    }
  }

  static async startOnce({ env = {}, prepareHome } = {}) {
    const binary = process.env.NIMO_BRIDGE_BIN;
    if (!binary) throw new Error("NIMO_BRIDGE_BIN is not set");
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "bridge-browser-"));
    if (prepareHome) prepareHome(home);
    const environment = {
      PATH: process.env.PATH || "/usr/bin:/bin",
      HOME: home,
      NIMO_BRIDGE_NO_WINDOW: "1",
      NO_COLOR: "1",
      LANG: "C.UTF-8",
      // Registration goes to a closed local port.
      TAVRA_CLOUD_URL: "http://127.0.0.1:9",
      ...sanitizerEnvironment(),
      ...env,
    };
    for (const [name, value] of Object.entries(environment)) if (value === null) delete environment[name];
    const child = spawn(binary, [], { env: environment, cwd: home, stdio: ["ignore", "pipe", "pipe"] });
    const output = { text: "" };
    child.stdout.on("data", (chunk) => (output.text += chunk.toString()));
    child.stderr.on("data", (chunk) => (output.text += chunk.toString()));
    const bridge = new Bridge(home, child, output);
    const deadline = Date.now() + 20000;
    while (!output.text.includes("listening on")) {
      if (child.exitCode !== null) {
        fs.rmSync(home, { recursive: true, force: true });
        throw new Error(`bridge exited with ${child.exitCode}: ${output.text}`);
      }
      if (Date.now() > deadline) {
        await bridge.stop();
        throw new Error(`bridge did not start listening: ${output.text}`);
      }
      await sleep(50);
    }
    return bridge;
  }

  get dataDir() {
    return path.join(this.home, ".local", "share", "tavra");
  }

  running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  /// Ends the run; throws when the bridge's sanitizer reported an error during it.
  async stop() {
    if (this.running()) {
      const exited = new Promise((resolve) => this.process.once("exit", resolve));
      // "close" comes once the output has been read to its end, which a sanitizer report needs.
      const closed = new Promise((resolve) => this.process.once("close", resolve));
      this.process.kill("SIGINT");
      // Generous: a sanitized build checks for leaks on its way out.
      const timer = setTimeout(() => this.process.kill("SIGKILL"), 30000);
      await exited;
      clearTimeout(timer);
      await Promise.race([closed, sleep(5000)]);
    }
    // The port is free again before the next test starts its bridge.
    for (let i = 0; i < 100 && (await portOpen(PORT)); i++) await sleep(50);
    fs.rmSync(this.home, { recursive: true, force: true });
    const report = sanitizerReport(this.output.text);
    if (report) throw new Error(`the bridge's sanitizer reported an error:\n${report}`);
  }
}

/// Chromium with a fresh profile; `close()` ends it and removes the profile.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "bridge-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-proxy-server",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
