// The Import page: uploads with a progress bar, share-link checks and imports, and the job's
// stages until it ends.
(function () {
  var base = window.tessaryBase || "";
  var uploadForm = document.getElementById("upload-form");
  var linkForm = document.getElementById("link-form");
  if (!uploadForm) return;  // not ready: the page shows why

  function result(form) { return form.querySelector(".result"); }
  function say(form, text, ok) {
    var out = result(form);
    out.textContent = text;
    out.className = "result " + (ok ? "ok" : "error");
  }
  function extension(name) {
    var dot = name.lastIndexOf(".");
    return dot < 0 ? "" : name.slice(dot).toLowerCase();
  }

  // Polls a job until it ends; shows its stage in `label`/`bar` and the outcome in the form.
  function follow(form, job, block, label, bar, done) {
    block.hidden = false;
    bar.removeAttribute("value");
    function tick() {
      fetch(base + "/api/import/status/" + encodeURIComponent(job))
        .then(function (r) { return r.json(); })
        .then(function (s) {
          if (!s.ok) { say(form, s.error || "The import was lost.", false); block.hidden = true; done(); return; }
          if (s.state === "running") {
            label.textContent = "Working: " + (s.stage || "starting") + "…";
            var pct = /\((\d+)%\)/.exec(s.stage || "");
            if (pct) bar.value = Number(pct[1]); else bar.removeAttribute("value");
            setTimeout(tick, 800);
            return;
          }
          block.hidden = true;
          done();
          if (s.state === "error") { say(form, s.error, false); return; }
          var out = result(form);
          out.className = "result ok";
          out.textContent = (s.added.video || s.added.transcript)
            ? "Imported. " : "Already there: nothing new was filed. ";
          var a = document.createElement("a");
          a.href = base + "/meetings/" + encodeURIComponent(s.folder_id);
          a.textContent = "Open the meeting";
          out.appendChild(a);
        })
        .catch(function () { setTimeout(tick, 2000); });
    }
    tick();
  }

  // ----- Upload -----
  var video = document.getElementById("video");
  var transcript = document.getElementById("transcript");
  var drop = document.getElementById("drop");
  function place(files) {
    Array.prototype.forEach.call(files, function (f) {
      var ext = extension(f.name);
      var input = ext === ".vtt" ? transcript : (ext === ".mp4" || ext === ".m4a") ? video : null;
      if (!input) { say(uploadForm, f.name + ": expected .mp4, .m4a or .vtt", false); return; }
      var dt = new DataTransfer();
      dt.items.add(f);
      input.files = dt.files;
    });
  }
  ["dragenter", "dragover"].forEach(function (t) {
    uploadForm.addEventListener(t, function (e) { e.preventDefault(); drop.classList.add("over"); });
  });
  ["dragleave", "drop"].forEach(function (t) {
    uploadForm.addEventListener(t, function (e) { e.preventDefault(); drop.classList.remove("over"); });
  });
  uploadForm.addEventListener("drop", function (e) { if (e.dataTransfer) place(e.dataTransfer.files); });

  var uploadBlock = document.getElementById("upload-progress");
  var uploadLabel = document.getElementById("upload-label");
  var uploadBar = document.getElementById("upload-bar");
  var uploadButton = uploadForm.querySelector("button[type=submit]");
  uploadForm.addEventListener("submit", function (e) {
    e.preventDefault();
    if (!video.files.length && !transcript.files.length) { say(uploadForm, "Add a recording, a transcript, or both.", false); return; }
    if (!uploadForm.date.value) { say(uploadForm, "Give the meeting's date.", false); uploadForm.date.focus(); return; }
    var data = new FormData();
    data.append("topic", uploadForm.topic.value);
    data.append("date", uploadForm.date.value);
    data.append("time", uploadForm.time.value);
    if (video.files.length) data.append("video", video.files[0]);
    if (transcript.files.length) data.append("transcript", transcript.files[0]);
    var xhr = new XMLHttpRequest();
    xhr.open("POST", base + "/api/import/upload");
    uploadButton.disabled = true;
    result(uploadForm).textContent = "";
    uploadBlock.hidden = false;
    uploadLabel.textContent = "Uploading…";
    uploadBar.value = 0;
    xhr.upload.onprogress = function (ev) {
      if (!ev.lengthComputable) return;
      var pct = Math.floor(ev.loaded * 100 / ev.total);
      uploadBar.value = pct;
      uploadLabel.textContent = "Uploading… " + pct + "%";
    };
    function finish() { uploadButton.disabled = false; }
    xhr.onerror = function () { uploadBlock.hidden = true; finish(); say(uploadForm, "The upload did not get through.", false); };
    xhr.onload = function () {
      var a;
      try { a = JSON.parse(xhr.responseText); } catch (err) { a = {ok: false, error: "HTTP " + xhr.status}; }
      if (!a.ok) { uploadBlock.hidden = true; finish(); say(uploadForm, a.error, false); return; }
      follow(uploadForm, a.job, uploadBlock, uploadLabel, uploadBar, finish);
    };
    xhr.send(data);
  });

  // ----- Share link -----
  var passRow = document.getElementById("passcode-row");
  var details = document.getElementById("share-details");
  var checkButton = document.getElementById("check-link");
  var importButton = document.getElementById("import-link");
  var linkBlock = document.getElementById("link-progress");
  function field(id) { return document.getElementById(id); }
  linkForm.url.addEventListener("input", function () { details.hidden = true; });
  linkForm.addEventListener("submit", function (e) {
    e.preventDefault();
    var url = linkForm.url.value.trim();
    if (!url) { say(linkForm, "Paste the Zoom share link first.", false); return; }
    checkButton.disabled = true;
    say(linkForm, "Checking the link…", true);
    tessary.postJson(base + "/api/import/link/check", {url: url, passcode: linkForm.passcode.value}).then(function (a) {
      checkButton.disabled = false;
      if (!a.ok) {
        if (/passcode/i.test(a.error || "")) { passRow.hidden = false; linkForm.passcode.focus(); }
        say(linkForm, a.error, false);
        return;
      }
      result(linkForm).textContent = "";
      field("share-topic").textContent = a.topic || "(no topic)";
      field("share-when").textContent = a.date ? (a.date + (a.time ? " " + a.time : "")) : "unknown";
      field("share-length").textContent = a.minutes === null ? "unknown" : a.minutes + " min";
      field("share-download").textContent = a.download_allowed === false
        ? "Not allowed: the host turned off downloading, so it cannot be imported."
        : a.download_allowed ? "Allowed" : "Not stated (the import will try)";
      field("link-topic").value = a.topic || "";
      field("link-date").value = a.date || "";
      field("link-time").value = a.time || "";
      importButton.disabled = a.download_allowed === false || !(a.has_video || a.has_transcript);
      details.hidden = false;
    });
  });
  importButton.addEventListener("click", function () {
    importButton.disabled = checkButton.disabled = true;
    result(linkForm).textContent = "";
    tessary.postJson(base + "/api/import/link", {
      url: linkForm.url.value.trim(), passcode: linkForm.passcode.value, topic: field("link-topic").value,
      date: field("link-date").value, time: field("link-time").value
    }).then(function (a) {
      function finish() { importButton.disabled = checkButton.disabled = false; }
      if (!a.ok) { finish(); say(linkForm, a.error, false); return; }
      follow(linkForm, a.job, linkBlock, field("link-label"), field("link-bar"), finish);
    });
  });
})();
