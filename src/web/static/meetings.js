// Meetings list: filter the table by type and by text, without leaving the page.
(function () {
  'use strict';
  var table = document.getElementById('meetings-table');
  if (!table) return;
  var typeSel = document.getElementById('type-filter');
  var text = document.getElementById('text-filter');
  var count = document.getElementById('meeting-count');
  var none = document.getElementById('no-match');
  var rows = Array.prototype.slice.call(table.tBodies[0].rows);
  var total = rows.length;

  function apply() {
    var type = typeSel.value;
    var q = text.value.trim().toLowerCase();
    var shown = 0;
    rows.forEach(function (tr) {
      var ok = (!type || tr.getAttribute('data-type') === type) &&
               (!q || tr.textContent.toLowerCase().indexOf(q) !== -1);
      tr.hidden = !ok;
      if (ok) shown++;
    });
    none.hidden = shown !== 0;
    count.textContent = shown === total ? total + ' meetings' : shown + ' of ' + total + ' meetings';
    var params = new URLSearchParams(location.search);
    if (type) params.set('type', type); else params.delete('type');
    var qs = params.toString();
    history.replaceState(null, '', location.pathname + (qs ? '?' + qs : ''));
  }

  var start = new URLSearchParams(location.search).get('type');
  if (start) typeSel.value = start;
  typeSel.addEventListener('change', apply);
  text.addEventListener('input', apply);
  if (start) apply();
})();
