// Shared by the setup and settings pages: send a JSON body and read the JSON answer, show an
// answer in a page's result line, mark the field an answer names as wrong, and write times in
// the person's own time zone.
window.tessary = {
  postJson: function (url, body) {
    return fetch(url, {method: "POST", headers: {"Content-Type": "application/json"},
                       body: JSON.stringify(body || {})})
      .then(function (r) { return r.json().catch(function () { return {ok: false, error: "HTTP " + r.status}; }); });
  },
  showResult: function (out, answer, reload) {
    out.textContent = answer.ok ? "Saved." : (answer.error || answer.detail || "That did not work.");
    out.className = "result " + (answer.ok ? "ok" : "error");
    if (answer.ok && reload) setTimeout(function () { location.reload(); }, 400);
  },
  // Clears the marks in `form`; when the answer names a field of it ("field"), marks that field
  // (aria-invalid, the message next to it) and moves the focus there. True when it marked one.
  markField: function (form, answer) {
    form.querySelectorAll("[aria-invalid]").forEach(function (i) {
      i.removeAttribute("aria-invalid");
      if (i.dataset.describedBy !== undefined) {
        if (i.dataset.describedBy) i.setAttribute("aria-describedby", i.dataset.describedBy);
        else i.removeAttribute("aria-describedby");
      }
    });
    form.querySelectorAll(".field-error[data-for]").forEach(function (e) { e.remove(); });
    if (answer.ok || !answer.field) return false;
    var input = form.querySelector('[name="' + answer.field + '"]');
    if (!input) return false;
    var msg = document.createElement("span");
    msg.className = "field-error";
    msg.id = (input.id || input.name) + "-error";
    msg.dataset.for = input.name;
    msg.textContent = answer.error;
    input.insertAdjacentElement("afterend", msg);
    input.dataset.describedBy = input.getAttribute("aria-describedby") || "";
    input.setAttribute("aria-describedby", (input.dataset.describedBy + " " + msg.id).trim());
    input.setAttribute("aria-invalid", "true");
    input.focus();
    return true;
  },
  // <time datetime="ISO text"> elements with data-local: written out in the browser's own time
  // zone and way of writing dates.
  localTimes: function (root) {
    (root || document).querySelectorAll("time[data-local]").forEach(function (t) {
      var d = new Date(t.getAttribute("datetime"));
      if (!isNaN(d)) t.textContent = d.toLocaleString(undefined, {dateStyle: "medium", timeStyle: "short"});
    });
  }
};
tessary.localTimes();
