// Settings: the meetings folder (Google Picker when this copy has its settings, else a folder id)
// and the categories editor. The Picker's script is loaded from Google only when asked for.
(function () {
  var base = window.tessaryBase || "";
  var folderCard = document.getElementById("folder-card");
  var catCard = document.getElementById("categories-card");
  if (!folderCard || !catCard) return;
  function say(card, answer, okText) {
    var out = card.querySelector(".result");
    out.textContent = answer.ok ? okText : (answer.error || "That did not work.");
    out.className = "result " + (answer.ok ? "ok" : "error");
  }
  function getJson(path) {
    return fetch(base + path).then(function (r) {
      return r.json().catch(function () { return {ok: false, error: "HTTP " + r.status}; });
    });
  }
  function send(method, path, body) {
    if (method === "POST") return tessary.postJson(base + path, body);
    return fetch(base + path, {method: method}).then(function (r) { return r.json(); });
  }

  // ----- Google Picker (only when configured) -----
  var picker = null;  // {apiKey, appId, token}
  function loadPicker() {
    return new Promise(function (resolve, reject) {
      if (window.google && window.google.picker) return resolve();
      var s = document.createElement("script");
      s.src = "https://apis.google.com/js/api.js";
      s.onload = function () { window.gapi.load("picker", {callback: resolve}); };
      s.onerror = function () { reject(new Error("Google's folder picker could not be loaded.")); };
      document.head.appendChild(s);
    });
  }
  function pickFolder(card) {
    return loadPicker().then(function () {
      return new Promise(function (resolve) {
        var g = window.google.picker;
        var view = new g.DocsView(g.ViewId.FOLDERS).setSelectFolderEnabled(true)
          .setMimeTypes("application/vnd.google-apps.folder");
        new g.PickerBuilder().addView(view).setOAuthToken(picker.token).setDeveloperKey(picker.apiKey)
          .setAppId(picker.appId).setCallback(function (data) {
            if (data.action === g.Action.PICKED && data.docs && data.docs.length) resolve(data.docs[0].id);
          }).build().setVisible(true);
      });
    }).catch(function (e) { say(card, {ok: false, error: e.message}); });
  }

  // ----- The meetings folder -----
  var now = document.getElementById("folder-now");
  function showFolder() {
    getJson("/api/drive/folder").then(function (a) {
      if (!a.ok) { now.textContent = a.error; return; }
      if (!a.folder_id) now.textContent = "No meetings folder is chosen yet.";
      else if (a.missing) now.textContent = "The meetings folder (" + a.folder_id + ") can't be found on Drive. Choose it again.";
      else {
        // The folder by its name, linked to Drive; its id when the name cannot be read.
        var link = document.createElement("a");
        link.href = a.url;
        link.target = "_blank";
        link.rel = "noopener";
        link.textContent = a.name ? "“" + a.name + "”" : a.folder_id;
        now.textContent = "Meetings are filed in ";
        now.appendChild(link);
        now.appendChild(document.createTextNode(" (opens in Drive)."));
      }
    });
  }
  function useFolder(id) {
    if (!id) return;
    send("POST", "/api/drive/use-folder", {folder_id: id}).then(function (a) {
      say(folderCard, a, "Now using “" + a.name + "”" + (a.account ? " in " + a.account + "'s Drive." : "."));
      tessary.markField(folderCard, a);
      if (a.ok) { showFolder(); showCategories(); }
    });
  }
  document.getElementById("use-folder").addEventListener("click", function () {
    useFolder(document.getElementById("use-folder-id").value.trim() || " ");
  });
  document.getElementById("pick-folder").addEventListener("click", function () {
    pickFolder(folderCard).then(useFolder);
  });

  // ----- Categories -----
  var list = document.getElementById("category-list");
  function row(c) {
    var li = document.createElement("li");
    var name = document.createElement("strong");
    name.textContent = c.name;
    var label = document.createElement("label");
    label.textContent = "Keywords";
    var input = document.createElement("input");
    input.value = c.keywords.join(", ");
    input.id = "kw-" + c.id;
    label.htmlFor = input.id;
    var save = document.createElement("button");
    save.type = "button";
    save.className = "small";
    save.textContent = "Save keywords";
    save.addEventListener("click", function () {
      send("POST", "/api/drive/categories/" + encodeURIComponent(c.id), {keywords: input.value})
        .then(function (a) { say(catCard, a, "Keywords of “" + c.name + "” saved."); });
    });
    var stop = document.createElement("button");
    stop.type = "button";
    stop.className = "small secondary";
    stop.textContent = "Stop using";
    stop.addEventListener("click", function () {
      if (!confirm("Stop using “" + c.name + "” as a category? The folder and its meetings stay on Drive, " +
                   "but its meetings leave the meetings list until moved back.")) return;
      send("DELETE", "/api/drive/categories/" + encodeURIComponent(c.id)).then(function (a) {
        say(catCard, a, "“" + c.name + "” is no longer a category.");
        if (a.ok) showCategories();
      });
    });
    var p = document.createElement("p");
    p.append(save, " ", stop);
    li.append(name, label, input, p);
    return li;
  }
  function showCategories(listed) {
    var render = function (a) {
      list.textContent = "";
      if (!a.ok) { say(catCard, a); return; }
      if (!a.categories.length) {
        var li = document.createElement("li");
        li.className = "muted";
        li.textContent = "No categories yet: every meeting is filed directly in the meetings folder.";
        list.appendChild(li);
      }
      a.categories.forEach(function (c) { list.appendChild(row(c)); });
    };
    if (listed) return render(listed);
    getJson("/api/drive/categories").then(render);
  }
  var addForm = document.getElementById("category-add");
  function add(body) {
    send("POST", "/api/drive/categories", body).then(function (a) {
      say(catCard, a, "Category added.");
      if (a.ok) { addForm.reset(); showCategories(a); }
    });
  }
  addForm.addEventListener("submit", function (e) {
    e.preventDefault();
    add({name: document.getElementById("category-name").value,
         keywords: document.getElementById("category-keywords").value});
  });
  document.getElementById("pick-category").addEventListener("click", function () {
    pickFolder(catCard).then(function (id) {
      if (id) add({folder_id: id, keywords: document.getElementById("category-keywords").value});
    });
  });

  getJson("/api/drive/picker-config").then(function (a) {
    if (!a.ok || !a.available) return;
    picker = a;
    document.getElementById("picker-row").hidden = false;
    document.getElementById("pick-category").hidden = false;
  });
  showFolder();
  showCategories();
})();
