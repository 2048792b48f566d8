// Shared by the setup and settings pages: send a JSON body and read the JSON answer, and show an
// answer in a page's result line.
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
  }
};
