// The bridge's status page: polls /ui/status and posts /cmd/:name from its buttons.
// Every value from the report is inserted as text (textContent), never as markup.
(function () {
  "use strict";

  // The web app's public origin; the bridge's WEB_APP_ORIGIN setting holds the same value.
  var WEB_APP_ORIGIN = "https://app.nimo.example";
  var SOURCE_REPOSITORY = "git.nimo.example/nimo/bridge";
  var REFRESH_MS = 3000;
  var AFTER_COMMAND_MS = 500;
  var COPIED_MS = 1200;

  var lastReport = null;
  var timer = null;

  function $(id) {
    return document.getElementById(id);
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // POSTs a command with an empty JSON body. Resolves with the reply's JSON; rejects with the
  // reply's "error" member, or "HTTP {status}" when it has none.
  function postCmd(name) {
    return fetch("/cmd/" + encodeURIComponent(name), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    }).then(function (res) {
      if (res.ok) return res.json();
      return res
        .json()
        .catch(function () {
          return null;
        })
        .then(function (body) {
          var message =
            body && typeof body === "object" && body.error !== undefined && body.error !== null
              ? String(body.error)
              : "HTTP " + res.status;
          throw new Error(message);
        });
    });
  }

  function refresh() {
    return fetch("/ui/status", { cache: "no-store" })
      .then(function (res) {
        if (!res.ok) throw new Error("HTTP " + res.status);
        return res.json();
      })
      .then(render)
      .catch(function (err) {
        console.warn("[bridge-ui] status fetch failed", err);
      });
  }

  function render(report) {
    report = report && typeof report === "object" ? report : {};
    lastReport = report;
    renderPairing(report.pairing && typeof report.pairing === "object" ? report.pairing : {});
    renderRows($("backends-list"), Array.isArray(report.backends) ? report.backends : [], true);
    renderRows($("system-list"), Array.isArray(report.system) ? report.system : [], false);
    $("open-nimo").setAttribute("href", report.nimo_url ? String(report.nimo_url) : WEB_APP_ORIGIN);
  }

  function renderPairing(pairing) {
    if (pairing.paired === true) {
      $("pair-dot").setAttribute("data-state", "running");
      $("pair-title").textContent = "Paired \u00b7 " + (pairing.cloud_host ? String(pairing.cloud_host) : "cloud");
      $("pair-meta").textContent = pairing.host_name ? String(pairing.host_name) : "";
    } else {
      $("pair-dot").setAttribute("data-state", "stopped");
      $("pair-title").textContent = "Not paired";
      $("pair-meta").textContent = "Paste the code into NIMO at /app/pair";
    }
    $("reveal-code").textContent = "Show pairing code";
    $("pair-code-text").textContent = pairing.pairing_code ? String(pairing.pairing_code) : "\u2014";
  }

  // The action of a back-end row: its label, the command it posts (or none) and whether it
  // can be clicked.
  function actionFor(row) {
    switch (row.state) {
      case "missing":
        return { label: row.install_cmd ? "Install" : "Get\u2026", cmd: row.install_cmd, enabled: true };
      case "stopped":
        return { label: row.start_cmd ? "Start" : "\u2014", cmd: row.start_cmd, enabled: true };
      case "running":
        return { label: row.stop_cmd ? "Stop" : "Running", cmd: row.stop_cmd, enabled: !!row.stop_cmd };
      case "starting":
        return { label: "Starting\u2026", cmd: null, enabled: false };
      case "error":
        return { label: "Retry", cmd: row.start_cmd, enabled: true };
      default:
        return { label: "Open", cmd: row.open_cmd, enabled: true };
    }
  }

  function renderRows(list, rows, withAction) {
    list.textContent = "";
    rows.forEach(function (row) {
      if (!row || typeof row !== "object") return;
      var item = el("li", "row");
      var dot = el("span", "status-dot");
      dot.setAttribute("data-state", row.state === undefined || row.state === null ? "" : String(row.state));
      item.appendChild(dot);

      var name = el("span", "row-name", row.name);
      if (row.detail) name.appendChild(el("span", "row-meta", row.detail));
      item.appendChild(name);

      item.appendChild(el("span", "row-meta", row.port ? row.port : ""));

      if (withAction) {
        var cell = el("span", "row-action");
        cell.appendChild(actionButton(actionFor(row)));
        item.appendChild(cell);
      }
      list.appendChild(item);
    });
  }

  function actionButton(action) {
    var button = el("button", "btn", action.label);
    button.type = "button";
    button.disabled = !action.enabled;
    var cmd = action.cmd ? String(action.cmd) : null;
    button.addEventListener("click", function () {
      if (!cmd) return;
      button.disabled = true;
      button.textContent = "\u2026";
      postCmd(cmd)
        .catch(function (err) {
          console.warn("[bridge-ui] cmd failed", cmd, err);
        })
        .then(function () {
          setTimeout(refresh, AFTER_COMMAND_MS);
        });
    });
    return button;
  }

  // Opens the dialog with a title and the text that `compute` produces (a value or a promise).
  function openDialog(title, compute) {
    var dialog = $("dialog");
    var content = $("dialog-content");
    $("dialog-title").textContent = title;
    content.textContent = "Loading\u2026";
    if (typeof dialog.showModal === "function") {
      if (!dialog.open) dialog.showModal();
    } else {
      dialog.setAttribute("open", "");
    }
    Promise.resolve()
      .then(compute)
      .then(function (text) {
        content.textContent = String(text);
      })
      .catch(function (err) {
        content.textContent = "Error: " + (err && err.message !== undefined ? err.message : String(err));
      });
  }

  function closeDialog() {
    var dialog = $("dialog");
    if (typeof dialog.close === "function") dialog.close();
    else dialog.removeAttribute("open");
  }

  function logsText() {
    return postCmd("bridge_logs_tail").then(
      function (reply) {
        var logs = reply && reply.logs;
        return logs ? String(logs) : "(empty)";
      },
      function () {
        return "(no logs available)";
      }
    );
  }

  function aboutText() {
    var bridge = (lastReport && lastReport.bridge) || {};
    var version = bridge.version !== undefined && bridge.version !== null ? bridge.version : "?";
    var port = bridge.port !== undefined && bridge.port !== null ? bridge.port : 47711;
    return [
      "NIMO Bridge v" + version,
      "Listening on 127.0.0.1:" + port,
      "",
      "Local-only. No telemetry. Source: " + SOURCE_REPOSITORY,
    ].join("\n");
  }

  function onLink(id, action) {
    $(id).addEventListener("click", function (event) {
      event.preventDefault();
      action();
    });
  }

  function bind() {
    $("btn-close").addEventListener("click", function () {
      postCmd("bridge_window_hide").catch(function () {
        window.close();
      });
    });
    $("btn-min").addEventListener("click", function () {
      postCmd("bridge_window_hide").catch(function () {});
    });
    $("reveal-code").addEventListener("click", function () {
      $("pair-code").classList.toggle("hidden");
    });
    $("copy-code").addEventListener("click", function () {
      var button = $("copy-code");
      var text = $("pair-code-text").textContent;
      if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") return;
      navigator.clipboard.writeText(text).then(
        function () {
          button.textContent = "Copied";
          setTimeout(function () {
            button.textContent = "Copy";
          }, COPIED_MS);
        },
        function () {}
      );
    });
    onLink("open-logs", function () {
      openDialog("Recent logs", logsText);
    });
    onLink("open-about", function () {
      openDialog("About", aboutText);
    });
    onLink("quit-bridge", function () {
      if (window.confirm("Quit the NIMO Bridge daemon? Local AI traffic stops.")) {
        postCmd("bridge_quit").catch(function () {});
      }
    });
    $("dialog-close").addEventListener("click", closeDialog);
  }

  function start() {
    bind();
    refresh();
    timer = setInterval(refresh, REFRESH_MS);
    window.addEventListener("pagehide", function () {
      if (timer !== null) clearInterval(timer);
      timer = null;
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
