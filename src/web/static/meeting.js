// A meeting's page: copy shareable text, tick the meeting for splitting, correct topic times,
// move outdated clips to the Drive bin, and show clip links once the page is on screen.
(function () {
  'use strict';
  var root = document.getElementById('meeting');
  if (!root) return;
  var base = root.getAttribute('data-base') || '';
  var folder = root.getAttribute('data-folder');
  var api = base + '/api/meetings/' + encodeURIComponent(folder);
  var TIME = /^\d{1,2}:\d{2}:\d{2}$/;

  function $(id) { return document.getElementById(id); }
  function say(el, text, kind) {
    if (!el) return;
    el.textContent = text;
    el.className = 'status' + (kind ? ' ' + kind : '');
  }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // JSON request; a sign-in that ran out comes back as the login page, not JSON.
  function call(method, url, body) {
    var opts = { method: method, headers: { 'Accept': 'application/json' }, credentials: 'same-origin' };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(url, opts).then(function (res) {
      return res.json().catch(function () {
        throw new Error('Your sign-in has expired. Reload the page to sign in again.');
      }).then(function (data) {
        if (!res.ok || data.ok === false) throw new Error(data.error || ('The server answered ' + res.status + '.'));
        return data;
      });
    }, function () {
      throw new Error('Tessary is not answering. Is it still running?');
    });
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(function () { return fallbackCopy(text); });
    }
    return fallbackCopy(text);
  }
  function fallbackCopy(text) {
    return new Promise(function (resolve, reject) {
      var ta = document.createElement('textarea');
      ta.value = text;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
      document.body.removeChild(ta);
      if (ok) resolve(); else reject(new Error('Copying is blocked by the browser. Select the text in the preview and copy it.'));
    });
  }

  // ----- Shareable text -----
  var copyStatus = $('copy-status');
  $('copy-summary').addEventListener('click', function () {
    copyText($('share-text').textContent).then(function () {
      say(copyStatus, 'Shareable text copied. Paste it into a chat or an e-mail.', 'ok');
    }, function (e) {
      document.querySelector('.share-preview').open = true;
      say(copyStatus, e.message, 'error');
    });
  });
  Array.prototype.forEach.call(document.querySelectorAll('.copy-topic'), function (btn) {
    btn.addEventListener('click', function () {
      var index = parseInt(btn.getAttribute('data-index'), 10);
      var old = btn.textContent;
      btn.disabled = true;
      call('POST', base + '/api/summary/preview', { folder_id: folder, segment_index: index })
        .then(function (data) { return copyText(data.text); })
        .then(function () {
          btn.textContent = 'Copied';
          say(copyStatus, 'Topic ' + (index + 1) + ' copied. Paste it into a chat or an e-mail.', 'ok');
          setTimeout(function () { btn.textContent = old; }, 2000);
        }, function (e) { say(copyStatus, e.message, 'error'); })
        .then(function () { btn.disabled = false; });
    });
  });

  // ----- Split tickbox -----
  var split = $('split-flag');
  if (split) {
    split.addEventListener('change', function () {
      var on = split.checked;
      var status = $('split-status');
      split.disabled = true;
      say(status, 'Saving…');
      call('POST', api + '/split-flag', { on: on }).then(function (data) {
        if (!data.on) {
          say(status, 'This meeting will no longer be split. Clips already in Drive stay there.', 'ok');
        } else if (data.run_started) {
          say(status, 'Ticked. Tessary has started naming the topics and cutting clips; this takes a few ' +
              'minutes. Follow it on the Pipeline page.', 'ok');
        } else {
          say(status, 'Ticked. A pipeline run is already going; this meeting is picked up by the next run.', 'ok');
        }
      }, function (e) {
        split.checked = !on;
        say(status, e.message, 'error');
      }).then(function () { split.disabled = false; });
    });
  }

  // ----- Topic times -----
  var form = $('times-form');
  if (form) {
    var saveBar = $('save-bar');
    var items = Array.prototype.slice.call(form.querySelectorAll('.segment'));
    var seconds = function (t) {
      var p = t.split(':');
      return (+p[0]) * 3600 + (+p[1]) * 60 + (+p[2]);
    };
    var inputsOf = function (li) { return [li.querySelector('.t-start'), li.querySelector('.t-end')]; };
    var changed = function (li) {
      return inputsOf(li).some(function (i) { return i.value.trim() !== i.getAttribute('data-match'); });
    };
    // The problem with a topic's times, or ''.
    var problem = function (li) {
      var io = inputsOf(li), s = io[0].value.trim(), e = io[1].value.trim();
      if (!TIME.test(s) || !TIME.test(e)) return 'Times must look like 0:12:34';
      if (seconds(s) >= seconds(e)) return 'A topic must start before it ends';
      return '';
    };
    var refresh = function () {
      var n = 0;
      items.forEach(function (li) {
        var err = li.querySelector('.field-error');
        var isChanged = changed(li);
        var msg = isChanged ? problem(li) : '';
        err.textContent = msg;
        inputsOf(li).forEach(function (i) {
          if (msg) i.setAttribute('aria-invalid', 'true'); else i.removeAttribute('aria-invalid');
        });
        li.classList.toggle('edited', isChanged);
        if (isChanged) n++;
      });
      saveBar.hidden = n === 0;
      $('change-count').textContent = plural(n, 'topic changed', 'topics changed');
      return n;
    };
    form.addEventListener('input', refresh);

    $('undo-times').addEventListener('click', function () {
      items.forEach(function (li) {
        inputsOf(li).forEach(function (i) { i.value = i.getAttribute('data-match'); });
      });
      refresh();
      say($('times-status'), '');
    });

    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var status = $('times-status');
      var changes = [], edited = [], bad = null;
      items.forEach(function (li) {
        if (!changed(li)) return;
        if (!bad && problem(li)) bad = li;
        var io = inputsOf(li);
        changes.push({ match_start: io[0].getAttribute('data-match'), match_end: io[1].getAttribute('data-match'),
                       start: io[0].value.trim(), end: io[1].value.trim() });
        edited.push(li);
      });
      if (bad) {
        say(status, 'Fix the highlighted times first.', 'error');
        inputsOf(bad)[0].focus();
        return;
      }
      var button = $('save-times');
      button.disabled = true;
      say(status, 'Saving…');
      call('POST', api + '/segments/times', { changes: changes }).then(function (data) {
        var parts = ['Saved ' + plural(data.updated, 'topic', 'topics') + '.'];
        if (data.missed) {
          parts.push(plural(data.missed, 'change was', 'changes were') + ' not saved because the sheet ' +
                     'changed since this page was opened. Reload the page to see the current times.');
        } else {
          edited.forEach(function (li) {
            inputsOf(li).forEach(function (i) { i.value = i.value.trim(); i.setAttribute('data-match', i.value); });
          });
          refresh();
        }
        say(status, parts.join(' '), data.missed ? 'error' : 'ok');
        showStale(data.stale || []);
      }, function (e) { say(status, e.message, 'error'); })
        .then(function () { button.disabled = false; });
    });
  }

  // ----- Outdated clips -----
  var stale = $('stale');
  function showStale(list) {
    if (!stale) return;
    var ul = $('stale-list');
    ul.textContent = '';
    list.forEach(function (item, i) {
      var li = document.createElement('li');
      var box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = true;
      box.id = 'stale-' + i;
      box.setAttribute('data-pos', item.pos);
      box.setAttribute('data-name', item.name);
      var label = document.createElement('label');
      label.htmlFor = box.id;
      label.textContent = 'Clip ' + item.pos + ': ' + item.name +
          (item.files === 2 ? ' (video and transcript)' : ' (1 file)');
      li.appendChild(box);
      li.appendChild(label);
      ul.appendChild(li);
    });
    stale.hidden = list.length === 0;
    if (list.length) $('bin-stale').focus();
  }
  if (stale) {
    $('keep-stale').addEventListener('click', function () {
      stale.hidden = true;
      say($('times-status'), 'The old clips were kept.', 'ok');
    });
    $('bin-stale').addEventListener('click', function () {
      var targets = [];
      Array.prototype.forEach.call(stale.querySelectorAll('input[type=checkbox]'), function (b) {
        if (b.checked) targets.push({ pos: parseInt(b.getAttribute('data-pos'), 10), name: b.getAttribute('data-name') });
      });
      var status = $('times-status');
      if (!targets.length) { say(status, 'Tick at least one clip, or choose Keep them.', 'error'); return; }
      var button = $('bin-stale');
      button.disabled = true;
      call('POST', api + '/segments/bin-stale', { segments: targets }).then(function (data) {
        stale.hidden = true;
        say(status, 'Moved ' + plural(data.binned, 'file', 'files') + ' to the Drive bin. The next pipeline ' +
            'run cuts fresh clips.', 'ok');
        loadClipLinks();
      }, function (e) { say(status, e.message, 'error'); })
        .then(function () { button.disabled = false; });
    });
  }

  // ----- Clip links, fetched once the page is on screen (and again after clips were binned) -----
  function loadClipLinks() {
    if (root.getAttribute('data-split') !== '1') return;
    var slots = document.querySelectorAll('.clips');
    if (!slots.length) return;
    Array.prototype.forEach.call(slots, function (p) {
      p.hidden = false;
      p.textContent = 'Looking for clips…';
      p.className = 'clips small muted';
    });
    call('GET', api + '/segment-links').then(function (data) {
      var byIndex = {};
      (data.links || []).forEach(function (l) { byIndex[l.segment_index] = l; });
      Array.prototype.forEach.call(slots, function (p) {
        var l = byIndex[p.getAttribute('data-index')];
        p.textContent = '';
        p.className = 'clips small';
        if (!l || (!l.video_url && !l.transcript_url)) {
          p.className = 'clips small muted';
          p.textContent = 'No clip yet: the next pipeline run cuts it.';
          return;
        }
        [['video_url', 'Watch the clip'], ['transcript_url', 'Clip transcript']].forEach(function (k) {
          if (!l[k[0]]) return;
          var a = document.createElement('a');
          a.href = l[k[0]];
          if (/^https?:/.test(l[k[0]])) {  // Drive's viewer opens beside the app; the app's own player in place
            a.target = '_blank';
            a.rel = 'noopener';
          }
          a.textContent = k[1];
          p.appendChild(a);
        });
      });
    }, function (e) {
      Array.prototype.forEach.call(slots, function (p) { p.textContent = 'Clip links could not be loaded: ' + e.message; });
    });
  }
  loadClipLinks();
})();
