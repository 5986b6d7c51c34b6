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
  // Row buttons are read with their row: the cells they refer to get ids of their own.
  var rowCount = 0;
  // The row button last pressed while it had the focus. Pressing disables it, which drops the
  // focus to the page; the first refresh that finds the button usable again gives the focus back,
  // unless the user has put it somewhere else meanwhile.
  var focusReturn = null;

  function $(id) {
    return document.getElementById(id);
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // Writes only what changed, so that a refresh that brings the same report leaves the nodes,
  // their focus and what assistive technology has read of them alone.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function setAttribute(node, name, value) {
    if (value === null) {
      if (node.hasAttribute(name)) node.removeAttribute(name);
    } else if (node.getAttribute(name) !== value) {
      node.setAttribute(name, value);
    }
  }

  function textOf(value) {
    return value === undefined || value === null ? "" : String(value);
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
    returnFocus();
  }

  function returnFocus() {
    var button = focusReturn;
    if (!button) return;
    if (!button.isConnected) {
      focusReturn = null;
    } else if (!button.disabled) {
      focusReturn = null;
      var active = document.activeElement;
      if (!active || active === document.body || active === document.documentElement) button.focus();
    }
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
    // The meta line wraps rather than being cut; its tooltip holds the same text.
    setAttribute($("pair-meta"), "title", $("pair-meta").textContent || null);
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

  // Brings the list in line with the report's rows while keeping the list items: a row keeps its
  // node (and the focus on its button) from one refresh to the next as long as its id is in the
  // report. Rows without an id are matched by their place.
  function renderRows(list, rows, withAction) {
    var kept = Object.create(null);
    Array.prototype.forEach.call(list.children, function (item) {
      kept[item.getAttribute("data-key")] = item;
    });
    var seen = Object.create(null);
    var items = [];
    rows.forEach(function (row, index) {
      if (!row || typeof row !== "object") return;
      var id = typeof row.id === "string" && row.id !== "" ? "id:" + row.id : "at:" + index;
      seen[id] = (seen[id] || 0) + 1;
      var key = seen[id] === 1 ? id : id + "#" + seen[id];
      var item = kept[key];
      if (item) delete kept[key];
      else item = newRow(key, withAction);
      updateRow(item, row, withAction);
      items.push(item);
    });
    Object.keys(kept).forEach(function (key) {
      list.removeChild(kept[key]);
    });
    // Moves only the items out of place: moving a node takes the focus from it.
    var at = list.firstChild;
    items.forEach(function (item) {
      if (item === at) at = at.nextSibling;
      else list.insertBefore(item, at);
    });
  }

  // A row's nodes: the dot, the name (with its detail), the state word, the port and, in the
  // back-end list, the action cell with its button.
  function newRow(key, withAction) {
    var item = el("li", "row");
    item.setAttribute("data-key", key);
    var dot = el("span", "status-dot");
    // The state word beside it says the same to assistive technology.
    dot.setAttribute("aria-hidden", "true");
    item.appendChild(dot);
    var name = el("span", "row-name");
    name.appendChild(document.createTextNode(""));
    item.appendChild(name);
    var state = item.appendChild(el("span", "row-state"));
    item.appendChild(el("span", "row-meta row-port"));
    if (withAction) {
      var id = "row-" + ++rowCount;
      name.id = id + "-name";
      state.id = id + "-state";
      var cell = el("span", "row-action");
      cell.appendChild(actionButton());
      item.appendChild(cell);
    }
    return item;
  }

  function updateRow(item, row, withAction) {
    var state = textOf(row.state);
    setAttribute(item.querySelector(".status-dot"), "data-state", state);
    setText(item.querySelector(".row-state"), state);

    var name = item.querySelector(".row-name");
    var nameText = name.firstChild;
    if (nameText.data !== textOf(row.name)) nameText.data = textOf(row.name);
    var detail = name.querySelector(".row-meta");
    if (row.detail) {
      if (!detail) {
        // A space before the detail, so that name and detail are read as two words; the margin
        // only parts them for the eye.
        name.appendChild(document.createTextNode(" "));
        detail = name.appendChild(el("span", "row-meta"));
      }
      setText(detail, String(row.detail));
    } else if (detail) {
      name.removeChild(detail.previousSibling);
      name.removeChild(detail);
    }
    // The name cell may be cut at the narrowest window; its tooltip holds the whole of it.
    setAttribute(name, "title", row.detail ? textOf(row.name) + " " + String(row.detail) : textOf(row.name));

    setText(item.querySelector(".row-port"), row.port ? String(row.port) : "");

    if (withAction) {
      var button = item.querySelector(".row-action .btn");
      updateButton(button, actionFor(row), name.id, item.querySelector(".row-state").id);
    }
  }

  // A row's button; what it shows and posts is set by each refresh (updateButton).
  function actionButton() {
    var button = el("button", "btn");
    button.type = "button";
    button.addEventListener("click", function () {
      var cmd = button.bridgeCommand;
      if (!cmd) return;
      if (document.activeElement === button) focusReturn = button;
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

  // Every row has the same few labels, so a button is described by its row's name and detail; the
  // dash is no word to be read out, so that button is named by its row's name and state instead.
  function updateButton(button, action, nameId, stateId) {
    setText(button, action.label);
    if (button.disabled !== !action.enabled) button.disabled = !action.enabled;
    button.bridgeCommand = action.cmd ? String(action.cmd) : null;
    var dash = action.label === "\u2014";
    setAttribute(button, "aria-labelledby", dash ? nameId + " " + stateId : null);
    setAttribute(button, "aria-describedby", dash ? null : nameId);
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
      var shown = !$("pair-code").classList.toggle("hidden");
      $("reveal-code").setAttribute("aria-expanded", shown ? "true" : "false");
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
