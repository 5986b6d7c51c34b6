// A page of a foreign origin, in a real browser, sends the bridge the requests any web page can
// send without asking first: plain-text POSTs whose bodies are longer than the bridge reads and
// begin with a complete request of their own. The bridge refuses them, and the requests hidden
// in their bodies never run.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { BASE, Bridge, PORT, launchBrowser } from "./bridge.mjs";

const LIMIT = 2097152; // the longest body a route reads

/// A whole HTTP/1.1 request for the command `name` with the JSON `args`.
function commandRequest(name, args) {
  const body = JSON.stringify(args);
  return (
    `POST /cmd/${name} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`
  );
}

/// A site on another loopback port: another origin than the bridge's.
function foreignSite() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/html" });
      res.end("<!doctype html><title>elsewhere</title><p>an ordinary page</p>");
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

/// Sends `data` straight to the bridge and resolves with what it answered.
function rawExchange(data) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port: PORT }, () => socket.end(data));
    const chunks = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("end", () => resolve(Buffer.concat(chunks).toString("latin1")));
    socket.on("error", reject);
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

describe("requests hidden in bodies a foreign page sends", () => {
  let bridge;
  let browser;
  let site;

  before(async () => {
    bridge = await Bridge.start();
    site = await foreignSite();
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (site) await new Promise((resolve) => site.close(resolve));
    if (bridge) await bridge.stop();
  });

  test("a no-cors fetch with an over-long body runs nothing but its own refusal", async () => {
    const shellMarker = path.join(bridge.home, "owned-by-shell");
    const writeMarker = path.join(bridge.home, "agent-workspace", "default", "owned-by-write");
    const hidden = [
      commandRequest("shell_execute", { command: `touch '${shellMarker}'` }),
      commandRequest("fs_write", { path: "owned-by-write", content: "ran" }),
    ];

    const page = await browser.context.newPage();
    const answers = [];
    const failures = [];
    page.on("response", (response) => {
      if (response.url().startsWith(BASE)) answers.push([new URL(response.url()).pathname, response.status()]);
    });
    page.on("requestfailed", (request) => {
      if (request.url().startsWith(BASE)) failures.push([new URL(request.url()).pathname, request.failure().errorText]);
    });
    await page.goto(`http://127.0.0.1:${site.address().port}/`);

    // The second fetch follows the first on the same page, so the browser may send it on the
    // connection the first one used. Its body holds the request again where the limit falls.
    const settled = await page.evaluate(
      async ({ bridge, hidden, limit }) => {
        const padded = (text, length) => text + "x".repeat(length - text.length);
        const sends = [
          [`${bridge}/cmd/get_current_time`, padded(hidden[0], limit + 1)],
          [`${bridge}/proxy`, new Blob([padded(hidden[1], limit) + padded(hidden[1], 65536)], { type: "text/plain" })],
        ];
        const outcomes = [];
        for (const [url, body] of sends) {
          try {
            const response = await fetch(url, { method: "POST", mode: "no-cors", body });
            outcomes.push(response.type);
          } catch (error) {
            outcomes.push(String(error));
          }
        }
        return outcomes;
      },
      { bridge: BASE, hidden, limit: LIMIT }
    );
    await sleep(1000); // a shell started by a smuggled request would have touched its file by now

    assert.deepEqual(
      { shell: fs.existsSync(shellMarker), write: fs.existsSync(writeMarker) },
      { shell: false, write: false },
      `a request hidden in a body ran; the page saw ${JSON.stringify({ settled, answers, failures })}`
    );
    // Each refusal reached the page, although it came before the page had sent the whole body.
    assert.deepEqual(settled, ["opaque", "opaque"], JSON.stringify({ answers, failures }));
    assert.deepEqual(answers, [
      ["/cmd/get_current_time", 403],
      ["/proxy", 403],
    ]);
    assert.ok(bridge.running());
    await page.close();

    // The control: sent as requests of their own, the hidden requests run and leave their files.
    for (const request of hidden) assert.match(await rawExchange(request), /^HTTP\/1\.1 200 /);
    assert.deepEqual({ shell: fs.existsSync(shellMarker), write: fs.existsSync(writeMarker) }, { shell: true, write: true });
  });
});
