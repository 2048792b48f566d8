// Meetings list: the page arrives with the newest meetings; more are loaded as the person
// scrolls (or presses "Show more meetings"), and filtering by type or text asks the server,
// which searches all meetings. While every meeting is on the page, filtering stays local. A page
// built before the server had listed every meeting says "200+ meetings" and asks for the count
// (and every meeting type) at once.
(function () {
  'use strict';
  var table = document.getElementById('meetings-table');
  if (!table) return;
  var base = table.getAttribute('data-base') || '';
  var typeSel = document.getElementById('type-filter');
  var text = document.getElementById('text-filter');
  var count = document.getElementById('meeting-count');
  var none = document.getElementById('no-match');
  var moreWrap = document.getElementById('more-wrap');
  var moreBtn = document.getElementById('more-meetings');
  var errorLine = document.getElementById('list-error');
  var body = table.tBodies[0];
  var pending = table.getAttribute('data-total') === 'pending';  // the count is not known yet
  var total = pending ? Infinity : parseInt(table.getAttribute('data-total'), 10) || body.rows.length;
  var allHere = body.rows.length >= total;  // every meeting is on the page: filter locally
  var next = allHere ? null : body.rows.length;
  var matched = total;
  var loading = null;
  var generation = 0;

  function cell(tr, textValue, cls) {
    var td = document.createElement('td');
    if (cls) td.className = cls;
    td.textContent = textValue || '';
    tr.appendChild(td);
    return td;
  }

  // A line under the title: what the meeting was about, or its length and counts.
  function line(td, textValue, cls) {
    td.appendChild(document.createTextNode(' '));
    var span = document.createElement('span');
    span.className = cls;
    span.textContent = textValue || '';
    td.appendChild(span);
  }

  function row(m) {
    var tr = document.createElement('tr');
    tr.setAttribute('data-type', m.meeting_type || '');
    cell(tr, m.date, 'nowrap');
    cell(tr, m.time, 'nowrap');
    var title = cell(tr, '');
    var a = document.createElement('a');
    a.href = base + '/meetings/' + encodeURIComponent(m.folder_id);
    a.textContent = m.title;
    title.appendChild(a);
    if (m.is_exec) {
      title.appendChild(document.createTextNode(' '));
      var badge = document.createElement('span');
      badge.className = 'badge split';
      badge.title = 'Split into per-topic clips';
      badge.textContent = 'Split';
      title.appendChild(badge);
    }
    if (m.summary) line(title, m.summary, 'row-summary');
    line(title, m.facts, m.analysed ? 'row-facts' : 'row-facts pending');
    cell(tr, m.category, 'wide');
    var type = cell(tr, '', 'wide');
    var tbadge = document.createElement('span');
    tbadge.className = 'badge';
    tbadge.textContent = m.meeting_type || '';
    type.appendChild(tbadge);
    return tr;
  }

  function showCount(shown) {
    count.textContent = shown === total ? total + ' meetings' : shown + ' of ' + total + ' meetings';
    none.hidden = shown !== 0;
    moreWrap.hidden = next === null;
  }

  function remember(type) {
    var params = new URLSearchParams(location.search);
    if (type) params.set('type', type); else params.delete('type');
    var qs = params.toString();
    history.replaceState(null, '', location.pathname + (qs ? '?' + qs : ''));
  }

  // Asks the server for the page at `offset` of the current filters; `replace` starts the table afresh.
  function load(offset, replace) {
    var mine = ++generation;
    var params = new URLSearchParams({ type: typeSel.value, find: text.value.trim(), offset: String(offset) });
    errorLine.hidden = true;
    loading = fetch(base + '/api/meeting-list?' + params.toString(), { credentials: 'same-origin' })
      .then(function (r) {
        if (!r.ok) throw new Error('The meetings could not be loaded (HTTP ' + r.status + ').');
        return r.json();
      })
      .then(function (page) {
        if (mine !== generation) return;  // a newer filter won
        pending = false;
        if (replace) body.textContent = '';
        var frag = document.createDocumentFragment();
        page.rows.forEach(function (m) { frag.appendChild(row(m)); });
        body.appendChild(frag);
        total = page.total;
        matched = page.matched;
        next = page.next;
        showCount(matched);
      })
      .catch(function (e) {
        if (mine !== generation) return;
        errorLine.textContent = e.message + ' Try again in a moment.';
        errorLine.hidden = false;
      })
      .then(function () { if (mine === generation) loading = null; });
  }

  function filterHere() {
    var type = typeSel.value;
    var q = text.value.trim().toLowerCase();
    var shown = 0;
    Array.prototype.forEach.call(body.rows, function (tr) {
      var ok = (!type || tr.getAttribute('data-type') === type) &&
               (!q || tr.textContent.toLowerCase().indexOf(q) !== -1);
      tr.hidden = !ok;
      if (ok) shown++;
    });
    showCount(shown);
  }

  var timer = null;
  function apply() {
    remember(typeSel.value);
    if (allHere) return filterHere();
    clearTimeout(timer);
    timer = setTimeout(function () { load(0, true); }, 150);
  }

  function more() {
    if (next === null || loading) return;
    load(next, false);
  }

  // The offered types, completed with those of meetings not on the page yet.
  function addTypes(types) {
    var have = {};
    Array.prototype.forEach.call(typeSel.options, function (o) { have[o.value] = true; });
    (types || []).forEach(function (t) {
      if (have[t]) return;
      var o = document.createElement('option');
      o.value = t;
      o.textContent = t;
      typeSel.appendChild(o);
    });
  }

  // How many meetings there are, and all their types: asked once when the page could not say.
  function fillCount() {
    var params = new URLSearchParams({ offset: '0', limit: '0', types: '1' });
    fetch(base + '/api/meeting-list?' + params.toString(), { credentials: 'same-origin' })
      .then(function (r) {
        if (!r.ok) throw new Error('The number of meetings could not be counted (HTTP ' + r.status + ').');
        return r.json();
      })
      .then(function (page) {
        addTypes(page.types);
        if (!pending) return;  // a filtered page has told the count already
        pending = false;
        total = page.total;
        matched = total;
        allHere = body.rows.length >= total;
        next = allHere ? null : body.rows.length;
        count.textContent = total + ' meetings';
        moreWrap.hidden = next === null;
      })
      .catch(function (e) {
        errorLine.textContent = e.message + ' Reload the page to try again.';
        errorLine.hidden = false;
      });
  }

  var start = new URLSearchParams(location.search).get('type');
  if (start) {
    if (pending) addTypes([start]);  // a type of older meetings, not offered yet
    typeSel.value = start;
  }
  typeSel.addEventListener('change', apply);
  text.addEventListener('input', apply);
  moreBtn.addEventListener('click', more);
  if ('IntersectionObserver' in window) {
    new IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; })) more();
    }, { rootMargin: '600px' }).observe(moreWrap);
  }
  if (pending) fillCount();
  if (start) apply();
})();
