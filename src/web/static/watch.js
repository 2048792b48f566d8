// Player page: the recording beside its transcript. Opens at the moment asked for with the search
// terms marked, fetches the recording from Drive into the local cache on first watch (with
// progress), follows along as the video plays, and plays from any line that is chosen.
(function () {
  'use strict';
  var root = document.getElementById('player');
  if (!root) return;
  var base = root.getAttribute('data-base') || '';
  var folder = root.getAttribute('data-folder');
  var startAt = parseFloat(root.getAttribute('data-start-at')) || 0;
  var terms = [];
  try { terms = JSON.parse(root.getAttribute('data-highlight') || '[]'); } catch (e) { terms = []; }
  var video = document.getElementById('video');
  var mediaText = document.getElementById('media-text');
  var progress = document.getElementById('media-progress');
  var retry = document.getElementById('media-retry');
  var mediaState = document.getElementById('media-state');
  var list = document.getElementById('lines');
  var transcriptState = document.getElementById('transcript-state');
  var lines = [];   // { start: seconds, node: <li> }

  // The back link goes where the person came from, when that was a page of this app.
  (function backLink() {
    var from;
    try { from = new URL(document.referrer); } catch (e) { return; }
    if (from.origin !== location.origin || from.pathname.indexOf(base + '/') !== 0) return;
    var path = from.pathname.slice(base.length);
    var names = [[/^\/tasks$/, 'Tasks'], [/^\/search$/, 'Search'], [/^\/meetings$/, 'All meetings'],
                 [/^\/meetings\/[^/]+$/, 'Meeting page'], [/^\/facilitate$/, 'Live']];
    var found = names.filter(function (n) { return n[0].test(path); })[0];
    if (!found) return;
    var back = document.getElementById('back-link');
    back.href = from.href;
    back.textContent = '← ' + found[1];
    if (found[1] === 'Meeting page') document.getElementById('meeting-crumb').hidden = true;
  })();
  var current = -1;
  var id = encodeURIComponent(folder);

  function seconds(ts) {
    var p = String(ts).replace(',', '.').split(':');
    if (p.length < 3) return 0;
    var v = (+p[0]) * 3600 + (+p[1]) * 60 + (+p[2]);
    return isFinite(v) ? v : 0;
  }

  // The line being said at `t`: the last one starting at or before it.
  function lineAt(t) {
    var lo = 0, hi = lines.length - 1, found = lines.length ? 0 : -1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (lines[mid].start <= t + 0.25) { found = mid; lo = mid + 1; } else { hi = mid - 1; }
    }
    return found;
  }

  function setCurrent(i, scroll) {
    if (i === current) return;
    if (current >= 0 && lines[current]) lines[current].node.removeAttribute('aria-current');
    current = i;
    if (i < 0) return;
    lines[i].node.setAttribute('aria-current', 'true');
    if (scroll) {
      var box = list.getBoundingClientRect();
      var r = lines[i].node.getBoundingClientRect();
      if (r.top < box.top || r.bottom > box.bottom) {
        list.scrollTop += r.top - box.top - box.height / 3;
      }
    }
  }

  function renderLines(entries) {
    list.textContent = '';
    lines = entries.map(function (e) {
      var li = document.createElement('li');
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'line';
      var time = document.createElement('span');
      time.className = 'line-time';
      time.textContent = e.start;
      var who = document.createElement('span');
      who.className = 'line-speaker';
      who.textContent = e.speaker;
      var text = document.createElement('span');
      text.className = 'line-text';
      window.TessaryMarks.appendMarked(text, e.text, terms);
      b.appendChild(time);
      b.appendChild(who);
      b.appendChild(text);
      var start = seconds(e.start);
      b.addEventListener('click', function () { seek(start); });
      li.appendChild(b);
      list.appendChild(li);
      return { start: start, node: li };
    });
  }

  function seek(t) {
    setCurrent(lineAt(t), true);
    if (!video.hidden && video.readyState > 0) {
      video.currentTime = t;
      var p = video.play();
      if (p && p.catch) p.catch(function () {});
    } else {
      startAt = t;  // applied once the recording is ready
    }
  }

  function loadTranscript() {
    fetch(base + '/api/transcript/' + id, { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (res) {
        if (!res.ok) {
          transcriptState.textContent = 'The transcript could not be loaded: ' + res.error;
          transcriptState.classList.add('error');
          return;
        }
        if (!res.entries.length) {
          transcriptState.textContent = 'This meeting has no transcript yet.';
          return;
        }
        transcriptState.textContent = '';
        renderLines(res.entries);
        setCurrent(lineAt(startAt), true);
      })
      .catch(function (e) {
        transcriptState.textContent = 'The transcript could not be loaded: ' + e.message;
        transcriptState.classList.add('error');
      });
  }

  function showMedia(text, percent, canRetry) {
    mediaText.textContent = text;
    progress.hidden = percent === null;
    if (percent !== null) { progress.value = percent; progress.textContent = percent + '%'; }
    retry.hidden = !canRetry;
  }

  function pollMedia() {
    fetch(base + '/api/media/' + id + '/status', { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        if (s.state === 'ready') return play();
        if (s.state === 'downloading') {
          showMedia('Fetching the recording from Google Drive… ' + (s.progress || 0) + '%', s.progress || 0, false);
          setTimeout(pollMedia, 1000);
        } else if (s.state === 'missing') {
          showMedia(s.error || 'No recording found for this meeting.', null, false);
          mediaState.classList.add('none');
        } else {
          showMedia('The recording could not be fetched: ' + (s.error || 'unknown error'), null, true);
        }
      })
      .catch(function (e) {
        showMedia('The recording could not be fetched: ' + e.message, null, true);
      });
  }

  function play() {
    mediaState.hidden = true;
    video.hidden = false;
    video.addEventListener('loadedmetadata', function () {
      if (startAt > 0) video.currentTime = startAt;
    }, { once: true });
    video.src = base + '/api/media/' + id;
  }

  video.addEventListener('timeupdate', function () {
    if (lines.length) setCurrent(lineAt(video.currentTime), true);
  });
  retry.addEventListener('click', function () {
    showMedia('Trying again…', 0, false);
    pollMedia();
  });

  loadTranscript();
  pollMedia();
})();
