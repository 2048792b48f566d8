// The stage window: what the helper shares into the meeting. It names the user's pairing code
// instead of signing in, polls the stage state every second and shows it: a deck slide, a
// video, a countdown timer and music.
(() => {
  const root = document.querySelector('.stage');
  const base = root.dataset.base;
  const $ = (id) => document.getElementById(id);
  const CODE_KEY = 'tessary.stage-code';
  const POLL_MS = 1000;
  let code = new URLSearchParams(location.search).get('code') || localStorage.getItem(CODE_KEY) || '';
  let stage = {};
  let shown = { video: '', music: '', deck: '' };
  let pollTimer = null;

  function askCode(message) {
    $('screen').hidden = true;
    $('code-form').hidden = false;
    $('code-error').textContent = message || '';
    $('code').focus();
  }
  $('code-form').addEventListener('submit', (e) => {
    e.preventDefault();
    code = $('code').value.trim().toUpperCase();
    start();
  });

  // Browsers may refuse to play sound before the page was used: one button unlocks it.
  function play(media) {
    const p = media.play();
    if (p && p.catch) p.catch(() => { $('play-note').hidden = false; });
  }
  $('play').addEventListener('click', () => {
    $('play-note').hidden = true;
    for (const m of [$('video'), $('music')]) if (!m.hidden && m.src) play(m);
  });

  function render() {
    const video = stage.video && stage.video.src ? stage.video : null;
    const v = $('video');
    const vkey = video ? `${video.src}|${video.startedAt}` : '';
    if (vkey !== shown.video) {
      shown.video = vkey;
      if (video) {
        v.src = video.src;
        v.hidden = false;
        const offset = (Date.now() - (video.startedAt || Date.now())) / 1000;
        v.addEventListener('loadedmetadata', () => { if (offset > 1 && offset < v.duration) v.currentTime = offset; }, { once: true });
        if (!video.paused) play(v);
      } else {
        v.pause();
        v.removeAttribute('src');
        v.hidden = true;
      }
    } else if (video) {
      if (video.paused && !v.paused) v.pause();
    }

    const music = stage.music && stage.music.href ? stage.music : null;
    const a = $('music');
    const mkey = music ? `${music.href}|${music.startedAt}` : '';
    if (mkey !== shown.music) {
      shown.music = mkey;
      if (music) { a.src = music.href; play(a); } else { a.pause(); a.removeAttribute('src'); }
    }
    $('music-note').hidden = !music;

    const deck = $('deck');
    const dkey = stage.deck ? `${stage.provider}|${stage.deck}|${stage.slide || stage.frameId || ''}` : '';
    if (dkey !== shown.deck) {
      shown.deck = dkey;
      deck.replaceChildren();
      if (stage.deck && stage.provider === 'google') {
        const f = document.createElement('iframe');
        f.title = stage.name || 'Slides';
        f.src = `https://docs.google.com/presentation/d/${encodeURIComponent(stage.deck)}/embed?start=false&rm=minimal` +
          (stage.slide ? `&slide=id.${encodeURIComponent(stage.slide)}` : '');
        deck.append(f);
      } else if (stage.deck) {
        const p = document.createElement('p');
        p.textContent = `Deck ${stage.deck}, slide ${stage.frameId || stage.n || ''}`;
        deck.append(p);
      }
    }
    deck.hidden = !stage.deck || Boolean(video);
    $('idle').hidden = Boolean(video || stage.deck || stage.timer || music);
    tick();
  }

  function tick() {
    const t = $('timer');
    if (!stage.timer || !stage.timer.until) {
      t.hidden = true;
      return;
    }
    const left = Math.max(0, Math.ceil((stage.timer.until - Date.now()) / 1000));
    const text = left === 0 ? 'Time is up' : `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
    if (t.textContent !== text) t.textContent = text;
    t.hidden = false;
    t.classList.toggle('corner', Boolean(stage.video || stage.deck));
    t.classList.toggle('done', left === 0);
  }

  async function poll() {
    try {
      const res = await fetch(`${base}/api/live/stage?code=${encodeURIComponent(code)}`);
      const j = await res.json();
      if (!j.ok) {
        clearInterval(pollTimer);
        localStorage.removeItem(CODE_KEY);
        return askCode(j.error === 'unknown pairing code' ? 'That pairing code is not known here.' : j.error);
      }
      localStorage.setItem(CODE_KEY, code);
      stage = j.stage || {};
      render();
    } catch {
      // The server restarts or the network blinks: keep showing the last state and try again.
    }
  }

  function start() {
    if (!code) return askCode('');
    $('code-form').hidden = true;
    $('screen').hidden = false;
    clearInterval(pollTimer);
    poll();
    pollTimer = setInterval(poll, POLL_MS);
  }
  setInterval(tick, 250);
  start();
})();
