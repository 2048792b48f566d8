// Search page: tick meetings (type and date filters narrow the list), keyword results as you
// type, grouped by meeting with the matched words marked, and Claude's deeper search on demand.
// Every result opens the player at its moment.
(function () {
  'use strict';
  var root = document.getElementById('search-page');
  if (!root) return;
  var base = root.getAttribute('data-base') || '';
  var input = document.getElementById('search-query');
  var form = document.getElementById('search-form');
  var status = document.getElementById('search-status');
  var keywordBox = document.getElementById('keyword-results');
  var aiButton = document.getElementById('ai-search');
  var aiPanel = document.getElementById('ai-panel');
  var aiStatus = document.getElementById('ai-status');
  var aiNotes = document.getElementById('ai-notes');
  var aiList = document.getElementById('ai-results');
  var count = document.getElementById('selected-count');
  var items = Array.prototype.slice.call(document.querySelectorAll('#pick-list li'));
  var typeSel = document.getElementById('pick-type');
  var from = document.getElementById('pick-from');
  var to = document.getElementById('pick-to');
  var marks = window.TessaryMarks;
  var picker = document.getElementById('picker');

  // On a narrow screen the results come first: the meeting picker folds into its one-line
  // summary ("Meetings: 7 of 7 selected") until the person opens it.
  if (picker && window.matchMedia('(max-width: 50rem)').matches) picker.open = false;

  function box(li) { return li.querySelector('input[type=checkbox]'); }

  // Applies the filters to the list: meetings outside them are hidden and not searched.
  function applyFilters() {
    var type = typeSel ? typeSel.value : '';
    var a = from ? from.value : '';
    var b = to ? to.value : '';
    items.forEach(function (li) {
      var d = li.getAttribute('data-date');
      var ok = (!type || li.getAttribute('data-type') === type) &&
               (!(a || b) || (d && (!a || d >= a) && (!b || d <= b)));
      li.hidden = !ok;
    });
    updateCount();
  }

  function selectedIds() {
    return items.filter(function (li) { return !li.hidden && box(li).checked; })
      .map(function (li) { return box(li).value; });
  }

  function updateCount() {
    if (count) count.textContent = selectedIds().length + ' of ' + items.length + ' selected';
  }

  function body() {
    var ids = selectedIds();
    return { query: input.value, folder_ids: ids.length === items.length ? null : ids };
  }

  function post(path, payload) {
    return fetch(base + path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload),
      credentials: 'same-origin'
    }).then(function (r) {
      if (!r.ok && r.headers.get('Content-Type') !== 'application/json') throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }

  function watchUrl(r, terms) {
    var q = new URLSearchParams({ t: r.timestamp, q: input.value });
    return base + '/meetings/' + encodeURIComponent(r.folder_id) + '/watch?' + q.toString();
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // One result: the moment (a link to the player), who spoke, and the words with terms marked.
  function hitItem(r, terms, extra) {
    var li = el('li', 'hit');
    var a = el('a', 'hit-link');
    a.href = watchUrl(r, terms);
    a.appendChild(el('span', 'hit-time', r.timestamp));
    a.appendChild(el('span', 'hit-speaker', r.speaker));
    var text = el('span', 'hit-text');
    marks.appendMarked(text, r.text, terms);
    a.appendChild(text);
    li.appendChild(a);
    if (extra) extra(li);
    return li;
  }

  function meetingHead(r) {
    var h = el('h3', 'hit-meeting');
    h.appendChild(document.createTextNode(r.title || 'Meeting'));
    if (r.date) h.appendChild(el('span', 'muted small', ' ' + r.date));
    return h;
  }

  // The keyword answer comes in pages; the page asks for the next one as the person scrolls
  // near the end of the results (or presses "Show more").
  var shown = null;  // { query, groups: {folder_id: {ol, hits}}, highlight, next, count, total }
  var moreButton = el('button', 'more-results', 'Show more');
  moreButton.type = 'button';
  var observer = 'IntersectionObserver' in window ? new IntersectionObserver(function (entries) {
    if (entries.some(function (e) { return e.isIntersecting; })) loadMore();
  }, { rootMargin: '600px' }) : null;

  function summary(res) {
    var msg = res.total === 0 ? 'No line says that in the ' + res.searched + ' meetings searched.'
                              : res.total + (res.total === 1 ? ' moment' : ' moments') + ' in ' + res.searched + ' meetings searched.';
    if (res.no_transcript.length) msg += ' ' + res.no_transcript.length + ' without a transcript yet.';
    if (res.notice) msg += ' ' + res.notice;
    return msg;
  }

  function showKeyword(res, payload) {
    keywordBox.textContent = '';
    shown = null;
    if (!res.ok) { setStatus(status, res.error, true); return; }
    setStatus(status, summary(res), false);
    shown = { payload: payload, groups: {}, highlight: res.highlight, next: null, loading: false };
    appendPage(res);
  }

  // Adds a page: grouped by meeting, meetings in the order of their best result, each meeting's
  // moments in time order.
  function appendPage(res) {
    res.results.forEach(function (r) {
      var g = shown.groups[r.folder_id];
      if (!g) {
        var section = el('section', 'card hit-group');
        section.appendChild(meetingHead(r));
        g = shown.groups[r.folder_id] = { ol: el('ol', 'hits'), hits: [] };
        section.appendChild(g.ol);
        keywordBox.appendChild(section);
      }
      var item = hitItem(r, shown.highlight);
      var at = 0;
      while (at < g.hits.length && g.hits[at].timestamp <= r.timestamp) at++;
      g.ol.insertBefore(item, at < g.hits.length ? g.ol.children[at] : null);
      g.hits.splice(at, 0, r);
    });
    shown.next = res.next_cursor;
    if (moreButton.parentNode) moreButton.parentNode.removeChild(moreButton);
    if (observer) observer.disconnect();
    if (shown.next) {
      keywordBox.appendChild(moreButton);
      if (observer) observer.observe(moreButton);
    }
  }

  function loadMore() {
    if (!shown || !shown.next || shown.loading) return;
    var mine = seq;
    var payload = Object.assign({}, shown.payload, { cursor: shown.next });
    shown.loading = true;
    moreButton.disabled = true;
    post('/api/search/keyword', payload).then(function (res) {
      if (mine !== seq || !shown) return;
      shown.loading = false;
      moreButton.disabled = false;
      if (!res.ok) { setStatus(status, res.error, true); return; }
      appendPage(res);
    }).catch(function (e) {
      if (mine !== seq || !shown) return;
      shown.loading = false;
      moreButton.disabled = false;
      setStatus(status, 'Loading more failed: ' + e.message, true);
    });
  }
  moreButton.addEventListener('click', loadMore);

  function setStatus(node, text, bad) {
    node.textContent = text || '';
    node.classList.toggle('error', !!bad);
  }

  var timer = null;
  var seq = 0;
  function keywordSearch() {
    var q = input.value.trim();
    if (!q) { keywordBox.textContent = ''; shown = null; setStatus(status, '', false); return; }
    var mine = ++seq;
    setStatus(status, 'Searching…', false);
    var payload = body();
    post('/api/search/keyword', payload).then(function (res) {
      if (mine === seq) showKeyword(res, payload);
    }).catch(function (e) {
      if (mine === seq) setStatus(status, 'The search failed: ' + e.message, true);
    });
  }
  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(keywordSearch, 250);
  }

  function aiSearch() {
    var q = input.value.trim();
    aiPanel.hidden = false;
    aiList.textContent = '';
    aiNotes.textContent = '';
    if (!q) { setStatus(aiStatus, 'Type a topic first.', true); input.focus(); return; }
    var n = selectedIds().length;
    aiButton.disabled = true;
    aiButton.setAttribute('aria-busy', 'true');
    aiPanel.classList.add('working');
    setStatus(aiStatus, 'Claude is reading ' + n + (n === 1 ? ' meeting' : ' meetings') + '… this can take a minute.', false);
    post('/api/search/ai', body()).then(function (res) {
      if (!res.ok) { setStatus(aiStatus, res.error, true); return; }
      var k = res.results.length;
      setStatus(aiStatus, k === 0 ? 'Claude found no passage about that in ' + res.searched + ' meetings.'
                                  : k + (k === 1 ? ' passage' : ' passages') + ' in ' + res.searched + ' meetings.', false);
      (res.warnings || []).forEach(function (w) { aiNotes.appendChild(el('p', 'notice warn', w)); });
      if (res.truncated && res.truncated.length) {
        aiNotes.appendChild(el('p', 'notice warn', 'Only the first part of these long meetings was read: ' +
                                               res.truncated.join(', ') + '.'));
      }
      res.results.forEach(function (r) {
        aiList.appendChild(hitItem(r, [], function (li) {
          var meta = el('p', 'hit-why');
          meta.appendChild(el('span', 'badge conf-' + r.confidence, r.confidence + ' confidence'));
          meta.appendChild(document.createTextNode(' ' + r.why));
          li.insertBefore(el('p', 'hit-meeting-name', (r.title || 'Meeting') + (r.date ? ' · ' + r.date : '')), li.firstChild);
          li.appendChild(meta);
        }));
      });
    }).catch(function (e) {
      setStatus(aiStatus, 'The search failed: ' + e.message, true);
    }).then(function () {
      aiButton.disabled = false;
      aiButton.removeAttribute('aria-busy');
      aiPanel.classList.remove('working');
    });
  }

  input.addEventListener('input', schedule);
  form.addEventListener('submit', function (e) { e.preventDefault(); clearTimeout(timer); keywordSearch(); });
  if (aiButton) aiButton.addEventListener('click', aiSearch);
  [typeSel, from, to].forEach(function (c) { if (c) c.addEventListener('change', function () { applyFilters(); schedule(); }); });
  items.forEach(function (li) { box(li).addEventListener('change', function () { updateCount(); schedule(); }); });
  var all = document.getElementById('pick-all');
  var none = document.getElementById('pick-none');
  if (all) all.addEventListener('click', function () {
    items.forEach(function (li) { if (!li.hidden) box(li).checked = true; });
    updateCount(); schedule();
  });
  if (none) none.addEventListener('click', function () {
    items.forEach(function (li) { box(li).checked = false; });
    updateCount(); schedule();
  });
  var initial = new URLSearchParams(location.search).get('q');
  if (initial) { input.value = initial; keywordSearch(); }
  updateCount();
})();
