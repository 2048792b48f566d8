// A meeting's "Move to…": between the meetings folder and its categories. The choices are read
// when the box is first opened.
(function () {
  var root = document.getElementById("meeting");
  var box = document.querySelector("details.move");
  if (!root || !box) return;
  var base = root.getAttribute("data-base") || "";
  var folder = root.getAttribute("data-folder");
  var select = document.getElementById("move-target");
  var go = document.getElementById("move-go");
  var status = document.getElementById("move-status");
  var loaded = false;
  function say(text, kind) { status.textContent = text; status.className = "status" + (kind ? " " + kind : ""); }
  function getJson(path) { return fetch(base + path).then(function (r) { return r.json(); }); }
  function option(value, text) {
    var o = document.createElement("option");
    o.value = value;
    o.textContent = text;
    return o;
  }
  box.addEventListener("toggle", function () {
    if (!box.open || loaded) return;
    loaded = true;
    Promise.all([getJson("/api/drive/folder"), getJson("/api/drive/categories")]).then(function (a) {
      select.textContent = "";
      if (!a[1].ok) { say(a[1].error, "error"); return; }
      if (a[0].folder_id) select.appendChild(option(a[0].folder_id, "The meetings folder"));
      a[1].categories.forEach(function (c) { select.appendChild(option(c.id, "Category: " + c.name)); });
      select.focus();
    }).catch(function () { say("The folders could not be read.", "error"); });
  });
  go.addEventListener("click", function () {
    if (!select.value) return;
    go.disabled = true;
    fetch(base + "/api/meetings/" + encodeURIComponent(folder) + "/move", {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({target_id: select.value})
    }).then(function (r) { return r.json(); }).then(function (a) {
      go.disabled = false;
      if (!a.ok) { say(a.error, "error"); return; }
      say("Moved to " + a.moved_to + ".", "ok");
    }).catch(function () { go.disabled = false; say("Tessary is not answering.", "error"); });
  });
})();
