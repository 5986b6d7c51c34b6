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

// Shaped like the bridge's own report (six back-ends, two system rows), unpaired with a code, and
// with a port on every row and buttons of every width.
const LAYOUT = {
  bridge: { version: "0.1.0", port: 47711, uptime_secs: 5 },
  pairing: { paired: false, pairing_code: "K7QF-29XM", host_name: "debian", cloud_host: WEB_APP_ORIGIN },
  backends: [
    row({ id: "ollama", name: "Ollama", state: "running", port: 11434, install_cmd: "install_ollama" }),
    row({ id: "lmstudio", name: "LM Studio", state: "stopped", port: 1234, start_cmd: "start_lmstudio_server" }),
    row({ id: "comfyui", name: "ComfyUI", state: "running", port: 8188, stop_cmd: "stop_comfyui" }),
    row({ id: "searxng", name: "Searxng", state: "starting", port: 8888 }),
    row({ id: "drawthings", name: "Draw Things", port: 7860, detail: "optional" }),
    row({ id: "whisper", name: "Whisper", state: "error", port: 9, detail: "local cli" }),
  ],
  system: [
    { id: "bridge", name: "Bridge", state: "running", port: 47711, detail: "v0.1.0" },
    { id: "python", name: "Python", state: "missing", port: 3, detail: null },
  ],
  nimo_url: WEB_APP_ORIGIN,
};

// Paired, on a machine whose host name is longer than the window is wide.
const LONG_HOST = "build-host-0042-with-a-rather-long-name.lab.nimo.example";
const PAIRED_LONG_HOST = { ...LAYOUT, pairing: { ...LAYOUT.pairing, paired: true, host_name: LONG_HOST } };

// Rows that differ in little but their names: two "Start" buttons, a stopped Ollama without a
// start command (its button shows a dash), rows with details and a disabled button.
const LOOKALIKES = {
  ...LAYOUT,
  backends: [
    row({ id: "ollama", name: "Ollama", state: "stopped", port: 11434, install_cmd: "install_ollama" }),
    row({ id: "lmstudio", name: "LM Studio", state: "stopped", port: 1234, start_cmd: "start_lmstudio_server" }),
    row({ id: "comfyui", name: "ComfyUI", state: "stopped", port: 8188, start_cmd: "start_comfyui" }),
    row({ id: "searxng", name: "Searxng", state: "starting", port: 8888 }),
    row({ id: "drawthings", name: "Draw Things", port: 7860, detail: "optional" }),
    row({ id: "whisper", name: "Whisper", state: "error", port: 9, detail: "local cli", start_cmd: "start_whisper" }),
  ],
};

// The window's default and smallest inner sizes.
const WINDOW_SIZES = [
  { width: 380, height: 600 },
  { width: 320, height: 480 },
];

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

/// Serves `report()` as the status report, counting the fetches.
async function serveReport(page, report) {
  const served = { count: 0 };
  await page.route("**/ui/status", (route) => {
    served.count++;
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(report()) });
  });
  return served;
}

/// Nothing of the page sticks out sideways.
async function assertNoSidewaysScroll(page) {
  const [width, window] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(width <= window, `page ${width} px wide in a ${window} px window`);
}

/// The pairing card's meta line, and whether any of it is cut off.
function pairLine(page) {
  return page.$eval("#pair-meta", (node) => ({
    text: node.textContent,
    title: node.getAttribute("title"),
    cut: node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight,
  }));
}

/// Scrolls the way a user does, with the mouse wheel, until the page moves no further.
async function wheelTo(page, deltaY) {
  await page.mouse.move(100, 100);
  for (let i = 0; i < 20; i++) {
    const before = await page.evaluate(() => window.scrollY);
    await page.mouse.wheel(0, deltaY);
    await new Promise((resolve) => setTimeout(resolve, 100));
    if ((await page.evaluate(() => window.scrollY)) === before) return;
  }
}

/// Where `selector`'s element lies in the viewport, and whether it is what shows at its centre
/// and just inside each of its four edges (nothing clips or covers it there).
function placeOf(page, selector) {
  return page.$eval(selector, (node) => {
    const box = node.getBoundingClientRect();
    const [x, y] = [(box.left + box.right) / 2, (box.top + box.bottom) / 2];
    const points = [
      [x, y],
      [x, box.top + 1],
      [x, box.bottom - 1],
      [box.left + 1, y],
      [box.right - 1, y],
    ];
    return {
      inside: box.left >= 0 && box.top >= 0 && box.right <= window.innerWidth && box.bottom <= window.innerHeight,
      shown: points.every(([x, y]) => {
        const hit = document.elementFromPoint(x, y);
        return hit !== null && (hit === node || node.contains(hit));
      }),
      box: [box.left, box.top, box.right, box.bottom].map(Math.round),
      viewport: [window.innerWidth, window.innerHeight],
    };
  });
}

/// WCAG contrast of a node's text colour against the first opaque background behind it.
function contrastOf(page, selector) {
  return page.$$eval(selector, (nodes) =>
    nodes.map((node) => {
      const rgb = (value) => value.match(/[\d.]+/g).map(Number);
      const luminance = ([r, g, b]) => {
        const channel = (c) => {
          c /= 255;
          return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        };
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      };
      let behind = node;
      let background = null;
      let opacity = 1;
      for (let at = node; at; at = at.parentElement) opacity *= Number(getComputedStyle(at).opacity);
      while (behind && !background) {
        const value = rgb(getComputedStyle(behind).backgroundColor);
        if (value.length === 3 || value[3] === 1) background = value.slice(0, 3);
        behind = behind.parentElement;
      }
      const colour = rgb(getComputedStyle(node).color);
      const alpha = (colour.length === 4 ? colour[3] : 1) * opacity;
      // The text as drawn: its colour blended over the background.
      const drawn = colour.slice(0, 3).map((c, i) => c * alpha + background[i] * (1 - alpha));
      const [light, dark] = [luminance(drawn), luminance(background)].sort((a, b) => b - a);
      return { text: node.textContent, ratio: (light + 0.05) / (dark + 0.05) };
    })
  );
}

function recordConsole(page) {
  const lines = [];
  page.on("console", (message) => lines.push(message.text()));
  return lines;
}

/// What Chromium's accessibility tree holds for each element that `selector` matches: role, computed
/// name and description, states and relations (a relation as the ids it points at), and `text`,
/// the text leaves below the element joined as they stand: what a screen reader reads as its line.
async function axOf(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const byId = new Map(nodes.map((node) => [node.nodeId, node]));
    const byElement = new Map();
    for (const node of nodes) if (!byElement.has(node.backendDOMNodeId)) byElement.set(node.backendDOMNodeId, node);
    const leaves = (node) =>
      node.role?.value === "StaticText"
        ? node.ignored
          ? ""
          : node.name.value
        : (node.childIds || []).map((id) => leaves(byId.get(id))).join("");
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector });
    const found = [];
    for (const nodeId of nodeIds) {
      const { node: element } = await cdp.send("DOM.describeNode", { nodeId });
      const node = byElement.get(element.backendNodeId);
      assert.ok(node, `${selector}: no node in the accessibility tree`);
      const properties = {};
      for (const { name, value } of node.properties || [])
        properties[name] = value.relatedNodes ? value.relatedNodes.map((related) => related.idref) : value.value;
      found.push({
        role: node.role?.value,
        name: node.name?.value ?? "",
        description: node.description?.value ?? "",
        properties,
        text: leaves(node),
      });
    }
    return found;
  } finally {
    await cdp.detach();
  }
}

/// Where the keyboard focus is: "{row name}: {label}" on a row's button, else "#{id}" or "body".
function focusOf(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return "body";
    const item = node.closest(".rows > li");
    return item ? `${item.querySelector(".row-name").firstChild.data}: ${node.textContent}` : `#${node.id}`;
  });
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

  test("fits the window's sizes: footer within reach, pair line whole, ports in one column", async (t) => {
    for (const size of WINDOW_SIZES) {
      await t.test(`${size.width}\u00d7${size.height}`, async () => {
        const page = await browser.context.newPage();
        await page.setViewportSize(size);
        await serveReport(page, () => LAYOUT);
        await page.goto(`${BASE}/ui`);
        await waitText(page, "#pair-code-text", "K7QF-29XM");
        await page.click("#reveal-code");

        await assertNoSidewaysScroll(page);

        // The pair line: whole (not cut short), with its text as tooltip, shown at the top.
        assert.deepEqual(await pairLine(page), {
          text: "Paste the code into NIMO at /app/pair",
          title: "Paste the code into NIMO at /app/pair",
          cut: false,
        });
        for (const selector of ["#pair-meta", "#reveal-code", "#pair-code"]) {
          const place = await placeOf(page, selector);
          assert.ok(place.inside && place.shown, `${selector} at the top: ${JSON.stringify(place)}`);
        }

        // The footer: reached by scrolling as a user does, and then shown whole.
        await wheelTo(page, 400);
        for (const selector of ["#open-nimo", "#open-logs", "#open-about", "#quit-bridge"]) {
          const place = await placeOf(page, selector);
          assert.ok(place.inside && place.shown, `${selector} after scrolling down: ${JSON.stringify(place)}`);
        }
        await wheelTo(page, -400);
        assert.equal(await page.evaluate(() => window.scrollY), 0);

        // Every row's port in one column, whatever the width of the button after it; the port
        // fits its cell, and each button's label its button.
        const ports = await page.$$eval(".rows > li > .row-meta", (cells) =>
          cells.map((cell) => {
            const box = cell.getBoundingClientRect();
            return { port: cell.textContent, left: box.left, right: box.right, fits: cell.scrollWidth <= cell.clientWidth };
          })
        );
        assert.equal(ports.length, 8);
        for (const port of ports) {
          assert.deepEqual(
            [port.left, port.right, port.fits],
            [ports[0].left, ports[0].right, true],
            `port ${port.port}: ${JSON.stringify(ports)}`
          );
        }
        const buttons = await page.$$eval(".rows .btn", (nodes) =>
          nodes.map((node) => [node.textContent, node.scrollWidth <= node.clientWidth])
        );
        assert.deepEqual(
          buttons,
          ["Running", "Start", "Stop", "Starting\u2026", "Get\u2026", "Retry"].map((label) => [label, true])
        );
        await page.close();

        // A pair line longer than the window is wide wraps too.
        const paired = await browser.context.newPage();
        await paired.setViewportSize(size);
        await serveReport(paired, () => PAIRED_LONG_HOST);
        await paired.goto(`${BASE}/ui`);
        await waitText(paired, "#pair-meta", LONG_HOST);
        assert.deepEqual(await pairLine(paired), { text: LONG_HOST, title: LONG_HOST, cut: false });
        await assertNoSidewaysScroll(paired);
        await paired.close();
      });
    }
  });

  test("group headings and rows: readable contrast, each state written out", async () => {
    const page = await browser.context.newPage();
    await serveReport(page, () => CRAFTED);
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#pair-title", "Not paired");

    const headings = await contrastOf(page, ".group-title");
    assert.deepEqual(
      headings.map((h) => h.text),
      ["AI backends", "System"]
    );
    for (const heading of headings) assert.ok(heading.ratio >= 4.5, `${heading.text}: ${heading.ratio.toFixed(2)}:1`);

    // The word of each row's state, for the eye and for assistive technology alike.
    const states = [...CRAFTED.backends, ...CRAFTED.system].map((r) => r.state);
    const items = page.locator(".rows > li");
    assert.equal(await items.count(), states.length);
    for (const [index, state] of states.entries()) {
      const item = items.nth(index);
      const word = item.getByText(state, { exact: true });
      assert.equal(await word.count(), 1, `row ${index}: the word "${state}"`);
      assert.ok(await word.isVisible(), `row ${index}: "${state}" is visible`);
      assert.ok((await item.ariaSnapshot()).includes(state), `row ${index}: "${state}" is read out`);
      assert.equal(await word.evaluate((node) => node.closest("[aria-hidden=true]")), null);
    }
    await page.close();
  });

  test("refreshes update the rows in place: nodes and keyboard focus stay", async () => {
    const page = await browser.context.newPage();
    let report = CRAFTED;
    const served = await serveReport(page, () => report);
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#pair-title", "Not paired");

    // Marks on the nodes as they are now, and the keyboard focus on the "Retry" button.
    await page.$$eval("#backends-list > li", (items) =>
      items.forEach((item) => (item.__mark = item.querySelector(".row-name").firstChild.textContent))
    );
    await page.focus("#backends-list > li:nth-child(6) .btn");
    await page.$eval("#backends-list > li:nth-child(6) .btn", (button) => (button.__mark = "retry"));
    const marks = () => page.$$eval("#backends-list > li", (items) => items.map((item) => item.__mark || null));
    const focused = () => page.evaluate(() => (document.activeElement && document.activeElement.__mark) || null);
    const names = CRAFTED.backends.map((r) => r.name);

    // Two refreshes that change rows but not the set of them: a port, a state and a detail.
    const changed = (over) => ({
      ...CRAFTED,
      backends: CRAFTED.backends.map((r) => (over[r.id] ? { ...r, ...over[r.id] } : r)),
    });
    report = changed({ c: { port: 6 } });
    await waitText(page, "#backends-list > li:nth-child(3) > .row-meta", "6");
    report = changed({ c: { port: 6 }, b: { state: "stopped", start_cmd: "ui_test_start" }, f: { detail: "exit 1" } });
    await waitText(page, "#backends-list > li:nth-child(2) .btn", "Start");
    await waitText(page, "#backends-list > li:nth-child(6) .row-name .row-meta", "exit 1");
    assert.ok(served.count >= 3, `${served.count} reports served`);
    assert.deepEqual(await marks(), names);
    assert.equal(await focused(), "retry");
    assert.equal(await text(page, "#backends-list > li:nth-child(6) .btn"), "Retry");

    // The set changes: a row goes, one comes; the others keep their nodes and the focus stays.
    report = {
      ...CRAFTED,
      backends: [...CRAFTED.backends.filter((r) => r.id !== "d"), row({ id: "h", name: "Newcomer", state: "running" })],
    };
    await waitText(page, "#backends-list > li:nth-child(7) .row-name", "Newcomer");
    assert.deepEqual(await marks(), [...names.filter((n) => n !== "Busy"), null]);
    assert.deepEqual(
      (await rowsOf(page, "backends-list")).map((r) => r.name),
      report.backends.map((r) => r.name)
    );
    assert.equal(await focused(), "retry");
    await page.close();
  });

  test("screen readers: a row's name and detail are two words, each row button is read with its row", async () => {
    const page = await browser.context.newPage();
    let report = LOOKALIKES;
    await serveReport(page, () => report);
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#backends-list > li:nth-child(6) .btn", "Retry");

    // Each row's name cell as Chromium hands it to a screen reader.
    const cells = async () => (await axOf(page, ".rows .row-name")).map((cell) => cell.text);
    assert.deepEqual(await cells(), [
      "Ollama",
      "LM Studio",
      "ComfyUI",
      "Searxng",
      "Draw Things optional",
      "Whisper local cli",
      "Bridge v0.1.0",
      "Python",
    ]);
    // A detail that goes and comes back leaves the name as it was.
    const whisper = (detail) => ({
      ...LOOKALIKES,
      backends: LOOKALIKES.backends.map((r) => (r.id === "whisper" ? { ...r, detail } : r)),
    });
    for (const [detail, expected] of [
      [null, "Whisper"],
      ["exit 1", "Whisper exit 1"],
    ]) {
      report = whisper(detail);
      await waitText(page, "#backends-list > li:nth-child(6) .row-name", expected);
      assert.equal((await cells())[5], expected);
    }
    report = LOOKALIKES;
    await waitText(page, "#backends-list > li:nth-child(6) .row-name", "Whisper local cli");

    // Every row button: its name, the row that describes it, and whether it is disabled. The dash
    // is no word: that button is named by its row's name and state.
    const spoken = (node) => [node.name, node.description, node.properties.disabled === true];
    const expected = [
      ["Ollama stopped", "", false],
      ["Start", "LM Studio", false],
      ["Start", "ComfyUI", false],
      ["Starting\u2026", "Searxng", true],
      ["Get\u2026", "Draw Things optional", false],
      ["Retry", "Whisper local cli", false],
    ];
    assert.deepEqual((await axOf(page, ".rows .btn")).map(spoken), expected);
    assert.deepEqual(
      await page.$$eval(".rows .btn", (nodes) => nodes.map((node) => node.textContent)),
      ["\u2014", "Start", "Start", "Starting\u2026", "Get\u2026", "Retry"]
    );

    // Tab from the reveal button through the rows: every button but the disabled one, as heard.
    await page.focus("#reveal-code");
    const stops = [];
    for (;;) {
      await page.keyboard.press("Tab");
      const [focused] = await axOf(page, ":focus");
      if (focused.name === "Open NIMO in browser \u2192" || stops.length > expected.length) break;
      stops.push(spoken(focused));
    }
    assert.deepEqual(stops, expected.filter(([name]) => name !== "Starting\u2026"));
    await page.close();
  });

  test("screen readers: the reveal button says whether the pairing code is shown", async () => {
    const page = await browser.context.newPage();
    await serveReport(page, () => CRAFTED);
    await page.goto(`${BASE}/ui`);
    await waitText(page, "#pair-code-text", "<b>AB-12</b>");

    await page.focus("#reveal-code");
    for (const [presses, shown] of [
      [0, false],
      [1, true],
      [1, false],
    ]) {
      for (let i = 0; i < presses; i++) await page.keyboard.press("Enter");
      const [button] = await axOf(page, "#reveal-code");
      assert.equal(button.name, "Show pairing code");
      assert.equal(button.properties.expanded, shown, `expanded after ${presses} press(es)`);
      const controlled = await page.getAttribute("#reveal-code", "aria-controls");
      assert.equal(await page.locator(`#${controlled}`).isVisible(), shown);
      if (shown) {
        assert.deepEqual(button.properties.controls, [controlled]);
        assert.ok((await axOf(page, `#${controlled}`))[0].text.includes("<b>AB-12</b>"));
      }
    }
    await page.close();
  });

  test("keyboard: the focus comes back to a row's button once its command ends", async (t) => {
    const target = (over) => row({ id: "t", name: "Target", ...over });
    const other = row({ id: "o", name: "Other", state: "stopped", start_cmd: "ui_test_other" });
    const report = (first) => ({ pairing: { paired: false }, backends: [first, other], system: [] });
    const stopped = target({ state: "stopped", start_cmd: "ui_test_start" });
    const running = target({ state: "running", stop_cmd: "ui_test_stop" });

    /// Opens the page on `before` with the focus on its button; once a command has been answered,
    /// each fetch serves the next row of `after` (the last one stays). Commands are answered once
    /// `release` resolves: with 200 {} when they `succeed`, else by the bridge, which knows none of
    /// them (501).
    async function open({ before, after, succeed = false, release = Promise.resolve() }) {
      const page = await browser.context.newPage();
      let answered = false;
      let fetchesAfter = 0;
      await serveReport(page, () => {
        if (!answered || after.length === 0) return report(before);
        return report(after[Math.min(fetchesAfter++, after.length - 1)]);
      });
      await page.route("**/cmd/**", async (route) => {
        await release;
        answered = true;
        if (succeed) await route.fulfill({ status: 200, contentType: "application/json", body: "{}" });
        else await route.continue();
      });
      await page.goto(`${BASE}/ui`);
      await waitText(page, "#backends-list > li:nth-child(2) .btn", "Start");
      // From the reveal button, Tab reaches the first row's button (the code box is hidden).
      await page.focus("#reveal-code");
      await page.keyboard.press("Tab");
      return page;
    }

    async function focusComesTo(page, where) {
      let last;
      try {
        await until(async () => (last = await focusOf(page)) === where, `the focus on "${where}"`);
      } catch (error) {
        throw new Error(`${error.message}; it is on ${last}`);
      }
    }

    for (const c of [
      {
        name: "failed command, row unchanged",
        before: target({ install_cmd: "ui_test_install" }),
        after: [],
        back: "Target: Install",
      },
      {
        name: "the row starts: its button turns into Stop",
        before: stopped,
        after: [running],
        succeed: true,
        back: "Target: Stop",
      },
      {
        name: "the button is disabled for two refreshes first",
        before: stopped,
        after: [target({ state: "starting" }), target({ state: "starting" }), running],
        succeed: true,
        back: "Target: Stop",
      },
    ]) {
      await t.test(c.name, async () => {
        const page = await open(c);
        const label = await text(page, "#backends-list > li:nth-child(1) .btn");
        assert.equal(await focusOf(page), `Target: ${label}`);
        await page.keyboard.press("Enter");
        await focusComesTo(page, c.back);
        await page.close();
      });
    }

    await t.test("the user moves the focus meanwhile: it stays there", async () => {
      let release;
      const held = new Promise((resolve) => (release = resolve));
      const page = await open({ before: stopped, after: [running], succeed: true, release: held });
      await page.keyboard.press("Enter");
      await waitText(page, "#backends-list > li:nth-child(1) .btn", "\u2026");
      await page.keyboard.press("Tab");
      assert.equal(await focusOf(page), "Other: Start");
      release();
      await waitText(page, "#backends-list > li:nth-child(1) .btn", "Stop");
      assert.equal(await focusOf(page), "Other: Start");

      // Its own press brings the focus back to it.
      await page.keyboard.press("Enter");
      await waitText(page, "#backends-list > li:nth-child(2) .btn", "\u2026");
      await focusComesTo(page, "Other: Start");
      await page.close();
    });
  });
});
