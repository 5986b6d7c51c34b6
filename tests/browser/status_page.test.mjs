// The status page in a real browser against the real bridge: it renders the report, keeps
// polling it, inserts every value as text and drives the commands from its buttons.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { BASE, Bridge, launchBrowser } from "./bridge.mjs";

const WEB_APP_ORIGIN = "https://app.nimo.example";
// Markup in values the report passes through: it must show up as text.
const CLOUD_URL = "http://127.0.0.1:9/<img src=x onerror=window.__pwned=1>";
const APP_URL = "http://127.0.0.1:9/app?q=<b>";

function closedPort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/// A stand-in Ollama that answers its version probe.
function fakeOllama() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(req.url === "/api/version" ? 200 : 404, { "content-type": "application/json" });
      res.end('{"version":"0.0.0"}');
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

/// A registered identity without a pairing code, registered just now (so start-up does not
/// register again): the report reads "paired".
function writePairedIdentity(home) {
  const folder = path.join(home, ".local", "share", "tavra");
  fs.mkdirSync(folder, { recursive: true });
  const identity = {
    bridge_id: "bridge-browser-test",
    signing_key_pem: "unused",
    verifying_key_pem: "unused",
    platform: "linux-x64",
    pairing_code: null,
    registered_at: new Date().toISOString(),
  };
  fs.writeFileSync(path.join(folder, "state.json"), JSON.stringify(identity, null, 2), { mode: 0o600 });
}

function row(over) {
  return {
    id: "x",
    name: "X",
    state: "missing",
    port: null,
    detail: null,
    install_cmd: null,
    start_cmd: null,
    stop_cmd: null,
    open_cmd: null,
    ...over,
  };
}

const CRAFTED = {
  bridge: { version: "9.9.9", port: 1, uptime_secs: 5 },
  pairing: { paired: false, pairing_code: "<b>AB-12</b>", host_name: null, cloud_host: "" },
  backends: [
    row({ id: "a", name: "<b>Bold</b> & co", detail: "<i>d</i>", install_cmd: "ui_test_install" }),
    row({ id: "b", name: "Getter", port: 0 }),
    row({ id: "c", name: "Stopped", state: "stopped", port: 5 }),
    row({ id: "d", name: "Busy", state: "running" }),
    row({ id: "e", name: "Booting", state: "starting" }),
    row({ id: "f", name: "Broken", state: "error", start_cmd: "ui_test_retry" }),
    row({ id: "g", name: "Odd", state: "sleeping", open_cmd: "ui_test_open" }),
  ],
  system: [{ id: "s", name: "<script>window.__pwned=1</script>", state: "running", port: null, detail: null }],
  nimo_url: "",
};

/// The text of every cell of the list's rows.
function rowsOf(page, listId) {
  return page.$$eval(`#${listId} > li`, (items) =>
    items.map((li) => ({
      state: li.querySelector(".status-dot").getAttribute("data-state"),
      name: li.querySelector(".row-name").firstChild ? li.querySelector(".row-name").firstChild.textContent : "",
      detail: (li.querySelector(".row-name .row-meta") || { textContent: null }).textContent,
      port: li.querySelector(":scope > .row-meta").textContent,
      button: li.querySelector(".row-action .btn")
        ? { label: li.querySelector(".row-action .btn").textContent, disabled: li.querySelector(".row-action .btn").disabled }
        : null,
      elements: li.querySelectorAll("b, i, script, img").length,
    }))
  );
}

/// Waits until `condition()` holds (a test that never gets there fails after 15 s).
async function until(condition, what) {
  const deadline = Date.now() + 15000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function text(page, selector) {
  return page.$eval(selector, (node) => node.textContent);
}

async function waitText(page, selector, expected) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel) && document.querySelector(sel).textContent === want,
    [selector, expected],
    { timeout: 15000 }
  );
}

/// Requests to the bridge's command route, as the page sent them.
function recordCommands(page) {
  const sent = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith("/cmd/"))
      sent.push({ name: url.pathname.slice(5), method: request.method(), headers: request.headers(), body: request.postData() });
  });
  return sent;
}

function recordConsole(page) {
  const lines = [];
  page.on("console", (message) => lines.push(message.text()));
  return lines;
}

describe("status page", () => {
  let bridge;
  let browser;
  let ollama;
  let emptyBin;

  before(async () => {
    ollama = await fakeOllama();
    const comfyPort = await closedPort();
    emptyBin = fs.mkdtempSync(path.join(os.tmpdir(), "bridge-browser-bin-"));
    bridge = await Bridge.start({
      env: {
        PATH: emptyBin,
        TAVRA_CLOUD_URL: CLOUD_URL,
        NIMO_APP_URL: APP_URL,
        OLLAMA_HOST: `127.0.0.1:${ollama.address().port}`,
      },
      prepareHome(home) {
        writePairedIdentity(home);
        fs.writeFileSync(
          path.join(home, ".local", "share", "tavra", "config.json"),
          JSON.stringify({ comfy_host: "127.0.0.1", comfy_port: comfyPort })
        );
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (bridge) await bridge.stop();
    if (ollama) await new Promise((resolve) => ollama.close(resolve));
    if (emptyBin) fs.rmSync(emptyBin, { recursive: true, force: true });
  });

  test("renders the bridge's report, values as text", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#pair-title", `Paired \u00b7 ${CLOUD_URL}`);

    assert.equal(await page.getAttribute("#pair-dot", "data-state"), "running");
    assert.equal(await text(page, "#pair-meta"), os.hostname());
    assert.equal(await page.$$eval("img", (nodes) => nodes.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.getAttribute("#open-nimo", "href"), APP_URL);

    const backends = await rowsOf(page, "backends-list");
    assert.deepEqual(
      backends.map((r) => r.name),
      ["Ollama", "LM Studio", "ComfyUI", "Searxng", "Draw Things", "Whisper"]
    );
    const [ollamaRow, , comfyRow] = backends;
    assert.deepEqual(ollamaRow, {
      state: "running",
      name: "Ollama",
      detail: null,
      port: String(ollama.address().port),
      button: { label: "Running", disabled: true },
      elements: 0,
    });
    assert.equal(comfyRow.state, "missing");
    assert.deepEqual(comfyRow.button, { label: "Install", disabled: false });

    const system = await rowsOf(page, "system-list");
    assert.deepEqual(system, [
      { state: "running", name: "Bridge", detail: "v0.1.0", port: "47711", button: null, elements: 0 },
      { state: "missing", name: "Python", detail: null, port: "", button: null, elements: 0 },
    ]);

    await page.click("#open-about");
    await waitText(
      page,
      "#dialog-content",
      "NIMO Bridge v0.1.0\nListening on 127.0.0.1:47711\n\nLocal-only. No telemetry. Source: git.nimo.example/nimo/bridge"
    );
    assert.equal(await text(page, "#dialog-title"), "About");
    assert.equal(await page.$eval("#dialog", (d) => d.open), true);
    await page.click("#dialog-close");
    assert.equal(await page.$eval("#dialog", (d) => d.open), false);
    await page.close();
  });

  test("keeps polling the report", async () => {
    const page = await browser.context.newPage();
    let fetches = 0;
    page.on("request", (request) => {
      if (new URL(request.url()).pathname === "/ui/status") fetches++;
    });
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#pair-title", `Paired \u00b7 ${CLOUD_URL}`);
    await page.evaluate(() => (window.__samePage = true));

    // The identity goes away while the page is open: a later poll shows a fresh, unpaired one.
    fs.rmSync(path.join(bridge.dataDir, "state.json"));
    await waitText(page, "#pair-title", "Not paired");
    assert.equal(await page.getAttribute("#pair-dot", "data-state"), "stopped");
    assert.equal(await text(page, "#pair-meta"), "Paste the code into NIMO at /app/pair");
    assert.equal(await text(page, "#pair-code-text"), "\u2014");
    assert.equal(await page.evaluate(() => window.__samePage), true);
    assert.ok(fetches >= 2, `status fetched ${fetches} times`);

    await page.close();
  });

  test("crafted report: actions by state, markup as text, fetch failures keep the page", async () => {
    const page = await browser.context.newPage();
    const sent = recordCommands(page);
    const consoleLines = recordConsole(page);
    let failFetches = false;
    await page.route("**/ui/status", (route) =>
      failFetches
        ? route.abort()
        : route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(CRAFTED) })
    );
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#pair-title", "Not paired");

    assert.equal(await text(page, "#pair-code-text"), "<b>AB-12</b>");
    assert.equal(await page.getAttribute("#open-nimo", "href"), WEB_APP_ORIGIN);
    assert.equal(await page.$$eval("#pair-code b", (n) => n.length), 0);

    const backends = await rowsOf(page, "backends-list");
    assert.deepEqual(
      backends.map((r) => [r.state, r.name, r.detail, r.port, r.button.label, r.button.disabled, r.elements]),
      [
        ["missing", "<b>Bold</b> & co", "<i>d</i>", "", "Install", false, 0],
        ["missing", "Getter", null, "", "Get\u2026", false, 0],
        ["stopped", "Stopped", null, "5", "\u2014", false, 0],
        ["running", "Busy", null, "", "Running", true, 0],
        ["starting", "Booting", null, "", "Starting\u2026", true, 0],
        ["error", "Broken", null, "", "Retry", false, 0],
        ["sleeping", "Odd", null, "", "Open", false, 0],
      ]
    );
    const system = await rowsOf(page, "system-list");
    assert.equal(system[0].name, "<script>window.__pwned=1</script>");
    assert.equal(system[0].elements, 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Buttons without a command send nothing.
    await page.click("#backends-list > li:nth-child(2) .btn");
    await page.click("#backends-list > li:nth-child(3) .btn");
    await new Promise((resolve) => setTimeout(resolve, 800));
    assert.deepEqual(sent, []);

    // A command: the button waits, the POST carries {} and no token, the failure is logged, and
    // the row comes back from the next report.
    await page.click("#backends-list > li:nth-child(1) .btn");
    const pressed = await page.$eval("#backends-list > li:nth-child(1) .btn", (b) => [b.textContent, b.disabled]);
    assert.deepEqual(pressed, ["\u2026", true]);
    await page.waitForFunction(() => {
      const button = document.querySelector("#backends-list > li:nth-child(1) .btn");
      return button && button.textContent === "Install" && !button.disabled;
    });
    assert.equal(sent.length, 1);
    assert.equal(sent[0].name, "ui_test_install");
    assert.equal(sent[0].method, "POST");
    assert.equal(sent[0].body, "{}");
    assert.equal(sent[0].headers["content-type"], "application/json");
    assert.equal(sent[0].headers["authorization"], undefined);
    assert.ok(
      consoleLines.some(
        (line) =>
          line.includes("[bridge-ui] cmd failed") &&
          line.includes("ui_test_install") &&
          line.includes("command 'ui_test_install' not implemented on bridge")
      ),
      consoleLines.join("\n")
    );

    // Once fetching fails, the page keeps what it showed last.
    failFetches = true;
    await until(() => consoleLines.some((line) => line.includes("[bridge-ui] status fetch failed")), "a failed poll");
    assert.equal(await text(page, "#pair-title"), "Not paired");
    assert.equal((await rowsOf(page, "backends-list")).length, 7);
    await page.close();
  });

  test("before the first report: placeholders, About defaults, logs fallback", async () => {
    const page = await browser.context.newPage();
    const consoleLines = recordConsole(page);
    await page.route("**/ui/status", (route) => route.abort());
    await page.goto(`${BASE}/ui`);
    await until(() => consoleLines.some((line) => line.includes("[bridge-ui] status fetch failed")), "a failed fetch");

    assert.equal(await text(page, "#pair-title"), "Checking pairing\u2026");
    assert.equal(await page.getAttribute("#pair-dot", "data-state"), "loading");
    assert.equal(await page.getAttribute("#open-nimo", "href"), "#");
    assert.equal(await page.$$eval("#backends-list > li, #system-list > li", (n) => n.length), 0);

    await page.click("#open-about");
    await waitText(
      page,
      "#dialog-content",
      "NIMO Bridge v?\nListening on 127.0.0.1:47711\n\nLocal-only. No telemetry. Source: git.nimo.example/nimo/bridge"
    );
    await page.click("#dialog-close");

    // The bridge has no logs command: 501, so the fallback text.
    await page.click("#open-logs");
    await waitText(page, "#dialog-content", "(no logs available)");
    assert.equal(await text(page, "#dialog-title"), "Recent logs");
    assert.equal(new URL(page.url()).hash, "");
    await page.close();
  });

  test("pairing code box, copy, window buttons and quit", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE });
    const page = await browser.context.newPage();
    const sent = recordCommands(page);
    await page.addInitScript(() => {
      window.__closeCalls = 0;
      window.close = () => {
        window.__closeCalls++;
      };
    });
    await page.route("**/ui/status", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(CRAFTED) })
    );
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#pair-code-text", "<b>AB-12</b>");

    const hidden = () => page.$eval("#pair-code", (n) => n.classList.contains("hidden"));
    assert.equal(await hidden(), true);
    await page.click("#reveal-code");
    assert.equal(await hidden(), false);
    await page.click("#reveal-code");
    assert.equal(await hidden(), true);
    assert.equal(await text(page, "#reveal-code"), "Show pairing code");

    await page.click("#reveal-code");
    await page.click("#copy-code");
    await waitText(page, "#copy-code", "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "<b>AB-12</b>");
    await waitText(page, "#copy-code", "Copy");

    // The bridge knows no window commands: closing falls back to the page's own close.
    await page.click("#btn-close");
    await page.waitForFunction(() => window.__closeCalls === 1);
    await Promise.all([
      page.waitForResponse((response) => response.url().endsWith("/cmd/bridge_window_hide")),
      page.click("#btn-min"),
    ]);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.equal(await page.evaluate(() => window.__closeCalls), 1);

    let question = null;
    page.once("dialog", (dialog) => {
      question = dialog.message();
      dialog.accept();
    });
    await page.click("#quit-bridge");
    await until(() => sent.length === 3, "the quit command");
    assert.equal(question, "Quit the NIMO Bridge daemon? Local AI traffic stops.");
    assert.deepEqual(
      sent.map((s) => s.name),
      ["bridge_window_hide", "bridge_window_hide", "bridge_quit"]
    );
    const health = await fetch(`${BASE}/health`);
    assert.equal(health.status, 200);
    assert.ok(bridge.running());
    await page.close();
  });
});
