// The pipeline dashboard: polls /api/pipeline/status (every 2 s while a run is in progress),
// shows the current run with its transfer progress and phases, the run history and run logs,
// sends Run, Stop and schedule changes, and shows the installed version with any newer one
// (offering Update only where this copy can install it: inside the suite, which updates as a
// unit, or when the release's installer is verified here).
(function () {
  "use strict";
  var root = document.querySelector(".pipeline");
  if (!root) return;
  var base = root.dataset.base || "";
  var $ = function (id) { return document.getElementById(id); };
  var timer = null;
  var splitActive = true;
  var scheduleFilled = false;
  var inSuite = root.dataset.suite === "1";
  var runInProgress = false;
  var quickUntil = 0;  // poll quickly until then: a run just started may not have recorded itself yet
  var STATUS_WORDS = {running: "Running", ok: "Done", error: "Failed", nothing: "Nothing to do", skipped: "Skipped",
                      pending: "Waiting", idle: "Idle"};
  var lookBack = "";

  function api(method, path, body) {
    var opts = {method: method, headers: {}};
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(base + path, opts).then(function (r) {
      return r.json().catch(function () { return {ok: false, error: "HTTP " + r.status}; });
    });
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function badge(status) {
    var b = el("span", "badge", STATUS_WORDS[status] || status || "—");
    b.dataset.status = status || "";
    return b;
  }
  function say(form, text, ok) {
    var out = form.querySelector(".result");
    out.textContent = text;
    out.className = "result " + (ok ? "ok" : "error");
  }
  // When a run started, in the person's own time zone ("started_at", seconds since the epoch);
  // runs filed without it keep the runner's text.
  function when(run) {
    if (typeof run.started_at !== "number") return run.started || "";
    return new Date(run.started_at * 1000).toLocaleString(undefined, {dateStyle: "medium", timeStyle: "medium"});
  }
  function plural(n, one, many) { return n + " " + (Number(n) === 1 ? one : many); }
  function visiblePhases(phases) {
    return (phases || []).filter(function (p) { return splitActive || (p.phase !== 4 && p.phase !== 5); });
  }

  function renderCurrent(s) {
    var cur = s.current;
    var state = $("run-state");
    runInProgress = !!cur;
    $("run-button").disabled = !!cur;
    $("stop-button").disabled = !cur;
    $("update-button").disabled = !!cur;
    $("update-button").title = cur ? "Wait for the run to finish" : "";
    if (!cur) {
      state.textContent = "Idle";
      state.dataset.status = "idle";
      var next = s.next_scheduled ? "The next scheduled run is at " + s.next_scheduled + "." : "No daily run is scheduled.";
      $("current-summary").textContent = "No run is in progress. " + next;
      $("progress").hidden = true;
      $("current-phases").hidden = true;
      return;
    }
    state.textContent = STATUS_WORDS[cur.status] || cur.status || "Running";
    state.dataset.status = cur.status || "running";
    var ready = (cur.meetings_ready || []).length;
    $("current-summary").textContent = "Started " + when(cur) + " (" + triggerName(cur.trigger || "dashboard") + ")" +
      (ready ? " · " + plural(ready, "meeting", "meetings") + " ready" : "");
    var p = s.progress;
    $("progress").hidden = !p;
    if (p) {
      var pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
      $("progress-bar").value = pct;
      $("progress-label").textContent = "Meeting " + p.item + " of " + p.total + ": " + (p.meeting || "") +
        " — " + (p.stage || "") + " " + pct + "%";
    }
    var list = $("current-phases");
    list.textContent = "";
    visiblePhases(cur.phases).forEach(function (ph) {
      var li = el("li", "phase");
      li.dataset.status = ph.status || "";
      li.appendChild(badge(ph.status));
      li.appendChild(el("span", "phase-name", ph.phase + ". " + (ph.name || "")));
      if (ph.reason) li.appendChild(el("span", "phase-reason", ph.reason));
      list.appendChild(li);
    });
    list.hidden = !list.children.length;
  }

  function phaseSummary(phases) {
    var cell = el("div", "phase-chips");
    visiblePhases(phases).forEach(function (ph) {
      var chip = el("span", "chip", String(ph.phase));
      chip.dataset.status = ph.status || "";
      chip.title = (ph.name || "Phase " + ph.phase) + ": " + (STATUS_WORDS[ph.status] || ph.status) + (ph.reason ? " — " + ph.reason : "");
      chip.setAttribute("aria-label", chip.title);
      cell.appendChild(chip);
    });
    return cell;
  }

  // The column name rides on each cell, for the stacked layout of narrow screens.
  function cell(td, label) {
    td.dataset.label = label;
    return td;
  }

  // A finished run's state and the line that says why: the runner files both ("reason"); runs
  // filed by older runners get them worked out from their phases.
  function runOutcome(run) {
    var phases = run.phases || [];
    var failed = phases.filter(function (p) { return p.status === "error" && p.reason; });
    var skipped = phases.filter(function (p) { return p.status === "skipped"; });
    var idle = phases.length && skipped.length === phases.length;
    var status = run.status === "ok" && idle ? "nothing" : run.status;
    var reason = run.reason;
    if (!reason && failed.length) reason = (failed[0].name || "Phase " + failed[0].phase) + ": " + failed[0].reason;
    else if (!reason && idle && skipped[0].reason) {
      reason = "Nothing to do: " + skipped[0].reason.charAt(0).toLowerCase() + skipped[0].reason.slice(1);
    }
    return {status: status, reason: reason || ""};
  }

  function renderRuns(runs) {
    var body = $("runs").querySelector("tbody");
    body.textContent = "";
    (runs || []).forEach(function (run) {
      var tr = el("tr");
      tr.appendChild(cell(el("td", "nowrap", when(run) || "—"), "Started"));
      tr.appendChild(cell(el("td", "", triggerName(run.trigger)), "Trigger"));
      var outcome = runOutcome(run);
      var st = el("td");
      st.appendChild(badge(outcome.status));
      tr.appendChild(cell(st, "Status"));
      var ph = el("td");
      ph.appendChild(phaseSummary(run.phases));
      // The first failure says most; a run that did nothing says why.
      if (outcome.reason) {
        ph.appendChild(el("div", "phase-reason" + (outcome.status === "error" ? "" : " muted"), outcome.reason));
      }
      tr.appendChild(cell(ph, "Phases"));
      tr.appendChild(cell(el("td", "", String((run.meetings_ready || []).length)), "Meetings ready"));
      var lc = el("td");
      if (run.log) {
        var b = el("button", "secondary small", "View log");
        b.type = "button";
        b.dataset.log = run.log;
        b.setAttribute("aria-label", "View log of the run started " + when(run));
        b.addEventListener("click", function () { showLog(run.log, when(run)); });
        if (run.log === shownLog) tr.className = "selected";
        lc.appendChild(b);
      }
      tr.appendChild(lc);
      body.appendChild(tr);
    });
    $("runs").hidden = !body.children.length;
    $("runs-empty").hidden = !!body.children.length;
  }

  function renderSchedule(s) {
    var sch = s.schedule || {};
    var text;
    if (sch.error) text = sch.error;
    else if (sch.enabled) text = "Runs daily at " + sch.time + (sch.next_run ? " · next run " + sch.next_run : "") + ".";
    else text = "No daily run is scheduled.";
    if (sch.warning) text += " " + sch.warning;
    $("schedule-state").textContent = text;
    if (s.days_to_look_back) lookBack = s.days_to_look_back;
    $("look-back").textContent = lookBack ? plural(lookBack, "day", "days") : "…";
    if (!scheduleFilled) {
      scheduleFilled = true;
      $("schedule-enabled").checked = !!sch.enabled;
      $("schedule-time").value = sch.time || "07:00";
    }
  }

  function renderProblems(problems) {
    var list = $("problems-list");
    list.textContent = "";
    (problems || []).forEach(function (p) {
      var li = document.createElement("li");
      li.textContent = p.message;
      list.appendChild(li);
    });
    $("problems").hidden = !list.children.length;
  }

  function render(s) {
    renderProblems(s.problems);
    splitActive = s.split_active !== false;
    $("split-note").hidden = splitActive;
    document.querySelectorAll(".phase-choice [data-phase]").forEach(function (l) {
      var n = Number(l.dataset.phase);
      l.hidden = !splitActive && (n === 4 || n === 5);
    });
    renderCurrent(s);
    renderRuns(s.runs);
    renderSchedule(s);
  }

  function refresh() {
    clearTimeout(timer);
    return api("GET", "/api/pipeline/status").then(function (s) {
      if (s.error) { $("current-summary").textContent = s.error; return; }
      render(s);
      timer = setTimeout(refresh, s.current || Date.now() < quickUntil ? 2000 : 15000);
    }).catch(function () {
      $("current-summary").textContent = "The server did not answer; trying again.";
      timer = setTimeout(refresh, 5000);
    });
  }

  var shownLog = null;
  function showLog(name, started) {
    shownLog = name;
    document.querySelectorAll("#runs tbody tr").forEach(function (tr) {
      var b = tr.querySelector("button");
      tr.className = b && b.dataset.log === name ? "selected" : "";
    });
    var card = $("log-card");
    $("log-title").textContent = "Log of the run started " + (started || name);
    $("log").textContent = "Loading…";
    card.hidden = false;
    api("GET", "/api/pipeline/log/" + encodeURIComponent(name)).then(function (a) {
      var pre = $("log");
      pre.textContent = a.text || "(empty log)";
      pre.scrollTop = pre.scrollHeight;
      card.scrollIntoView({block: "start"});
      pre.focus();
    });
  }
  // Closing the log (its button or Escape) returns the focus to the "View log" button that
  // opened it (the table may have been drawn again meanwhile, so it is found by its log).
  function closeLog() {
    var name = shownLog;
    $("log-card").hidden = true;
    shownLog = null;
    document.querySelectorAll("#runs tbody tr.selected").forEach(function (tr) { tr.className = ""; });
    var opener = Array.prototype.find.call(document.querySelectorAll("#runs tbody button"),
                                           function (b) { return b.dataset.log === name; });
    if (opener) opener.focus();
  }
  $("log-close").addEventListener("click", closeLog);
  $("log-card").addEventListener("keydown", function (e) {
    if (e.key === "Escape" && !$("log-card").hidden) { e.preventDefault(); closeLog(); }
  });

  $("run-form").addEventListener("submit", function (e) {
    e.preventDefault();
    var form = e.target;
    var body = {};
    var chosen = [];
    form.querySelectorAll("input[name=phase]").forEach(function (i) {
      if (i.checked && !i.closest("label").hidden) chosen.push(Number(i.value));
    });
    if (chosen.length) body.phases = chosen;
    if ($("full").checked) body.full = true;
    $("run-button").disabled = true;
    api("POST", "/api/pipeline/run", body).then(function (a) {
      if (a.ok) quickUntil = Date.now() + 15000;
      if (a.ok) say(form, a.phases ? (a.phases.length === 1 ? "Started phase " : "Started phases ") + a.phases.join(", ") + "." : "Started every phase.", true);
      else say(form, a.error || "The run did not start.", false);
      // The runner records itself a moment after it starts.
      setTimeout(refresh, 700);
    });
  });

  $("stop-button").addEventListener("click", function () {
    var form = $("run-form");
    if (!confirm("Stop the run? Files already uploaded are kept; the next run fetches the rest.")) return;
    $("stop-button").disabled = true;
    api("POST", "/api/pipeline/stop").then(function (a) {
      if (!a.ok) say(form, a.error || "The run could not be stopped.", false);
      else say(form, a.stopped ? "The run was stopped." : a.message, true);
      setTimeout(refresh, 500);
    });
  });

  $("schedule-form").addEventListener("submit", function (e) {
    e.preventDefault();
    var form = e.target;
    api("POST", "/api/pipeline/schedule", {enabled: $("schedule-enabled").checked, time: $("schedule-time").value})
      .then(function (a) {
        if (!a.ok) { say(form, a.error || "The schedule was not saved.", false); return; }
        var sch = a.schedule || {};
        say(form, sch.enabled ? "Saved." + (a.next_scheduled ? " Next run " + a.next_scheduled + "." : "") : "The daily run is off.", true);
        renderSchedule({schedule: sch});
      });
  });

  // How a run was started, as the table says it.
  function triggerName(trigger) {
    return { scheduled: "Daily schedule", dashboard: "Run now", demo: "Demo start: filed the sample meetings" }[trigger] ||
      trigger || "";
  }
  function show(id, on) { $(id).hidden = !on; }
  function renderVersion(v) {
    var lines = [];
    if (v.current) lines.push("Installed: v" + v.current + ".");
    if (v.behind && v.latest) lines.push("v" + v.latest + " is available.");
    else if (v.latest && !v.error) lines.push("This is the latest version.");
    if (v.error && !v.latest) lines.push(v.error);
    $("version-state").textContent = lines.join(" ") || "The version is not known.";
    var notes = v.notes_url && v.latest;
    if (notes) {
      $("notes-link").href = v.notes_url;
      $("notes-link").textContent = "What's new in v" + v.latest;
    }
    show("notes-link", notes);
    var canInstall = !!v.behind && (inSuite || v.installable === true);
    // An installer without a published checksum is never run here: it can be fetched by hand.
    var byHand = !!v.behind && !canInstall && v.asset && v.asset.url;
    if (byHand) {
      $("download-link").href = v.asset.url;
      $("download-link").textContent = "Download " + v.asset.name + " yourself";
    }
    show("download-link", byHand);
    show("version-links", notes || byHand);
    var hint = v.how_to_update || (v.latest && v.error) ||
      (byHand ? "Its installer comes without a published checksum, so this copy does not install it by itself." : "");
    $("version-hint").textContent = hint || "";
    show("version-hint", !!hint);
    $("update-button").textContent = "Update to v" + (v.latest || "");
    show("update-actions", canInstall);
  }
  function loadVersion() {
    return api("GET", "/api/pipeline/version").then(renderVersion).catch(function () {
      $("version-state").textContent = "The version check did not answer.";
    });
  }
  // After a hand-over the server goes away and comes back as the new version.
  function waitForRestart(tries) {
    setTimeout(function () {
      fetch(base + "/api/pipeline/version").then(function (r) {
        if (r.ok) location.reload(); else if (tries > 0) waitForRestart(tries - 1);
      }).catch(function () { if (tries > 0) waitForRestart(tries - 1); });
    }, 5000);
  }
  $("update-button").addEventListener("click", function () {
    var out = $("update-result");
    if (runInProgress) return;
    $("update-button").disabled = true;
    out.className = "result";
    out.textContent = "Downloading and handing over to the installer — this can take a few minutes…";
    api("POST", "/api/pipeline/update").then(function (a) {
      out.className = "result " + (a.ok ? "ok" : "error");
      out.textContent = a.ok ? (a.message || "Done.") : (a.error || "The update did not start.");
      if (a.ok && a.updated) {
        out.textContent += " This page reloads when the app is back.";
        waitForRestart(60);
      } else {
        $("update-button").disabled = runInProgress;
      }
    });
  });

  refresh();
  loadVersion();
})();
