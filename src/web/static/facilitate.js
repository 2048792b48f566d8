// The facilitation view: upcoming meetings and the Meeting SDK (loaded from Zoom when a meeting
// is started or joined), the helper's pairing code and status, the plan with its action links as
// buttons, and the people expected. Go pages in the same browser offer their action here through
// a BroadcastChannel; this view runs it as a click on the plan would.
(() => {
  const root = document.querySelector('.facilitate');
  const base = root.dataset.base;
  const $ = (id) => document.getElementById(id);
  const PLAN_KEY = 'tessary.facilitation-plan';
  let config = {};
  let people = [];

  async function api(path, options = {}) {
    const res = await fetch(base + path, { credentials: 'same-origin', ...options });
    if (!(res.headers.get('content-type') || '').includes('application/json')) {
      throw new Error('You are signed out: reload the page to sign in again.');
    }
    return res.json();
  }
  const post = (path, body) => api(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}),
  });
  function say(el, text, kind = '') {
    el.textContent = text;
    el.className = 'status' + (kind ? ' ' + kind : '');
  }

  // ---- actions ----
  function describe(a) {
    switch (a.action) {
      case 'spotlight': return `Spotlight ${a.who}`;
      case 'unspotlight': return a.who ? `Remove the spotlight from ${a.who}` : 'Remove every spotlight';
      case 'chat': return `Chat: “${a.text}”`;
      case 'timer': {
        if (a.seconds === 'stop') return 'Stop the timer';
        const s = a.seconds % 60;
        return `Timer ${Math.floor(a.seconds / 60)}:${String(s).padStart(2, '0')}`;
      }
      case 'music': return a.source === 'stop' ? 'Stop the music' : 'Play music';
      case 'slide': return `Show slide ${a.slide} of ${a.deck}`;
      case 'video': return 'Play the video';
      default: return a.action;
    }
  }
  const HELPER_NEEDED = 'This needs the helper, which is not connected: start it on the computer in the meeting ' +
    'and give it the pairing code under Helper. Timers and the stage work without it.';
  const hosts = () => [location.host, ...JSON.parse(root.dataset.hosts || '[]')];
  const selfBase = () => location.origin + base;

  // A person named by email alone gets the name Zoom most likely shows, from the people list.
  function withName(href) {
    const a = ActionLinks.parse(href, hosts());
    if (!a || !a.who || !a.who.includes('@') || a.who.includes('<')) return href;
    const p = people.find((x) => x.email && x.email === a.who.trim().toLowerCase());
    return p && p.name ? ActionLinks.build(selfBase(), { ...a, who: `${p.name} <${p.email}>` }) : href;
  }

  async function runAction(href, name) {
    const status = $('action-status');
    say(status, 'Working…');
    try {
      const j = await post('/api/live/go', { href: withName(href), name: name || '' });
      // This is the view that pairs the helper: say what to do here rather than where to go.
      const text = j.needs_helper ? HELPER_NEEDED : j.said || j.error || (j.ok ? 'Done.' : 'That did not work.');
      say(status, text, j.ok ? 'ok' : 'error');
      return j;
    } catch (e) {
      say(status, e.message, 'error');
      return { ok: false, error: e.message };
    }
  }

  // ---- plan ----
  function renderPlan() {
    const text = localStorage.getItem(PLAN_KEY) || '';
    const list = $('plan');
    list.replaceChildren();
    const lines = text.split(/\r?\n/).filter((l) => l.trim() !== '');
    $('plan-empty').hidden = lines.length > 0;
    for (const line of lines) {
      const li = document.createElement('li');
      // Markdown links [label](href) and bare links; other words stay text.
      const re = /\[([^\]]+)\]\(([^)\s]+)\)|(\S+)/g;
      let last = 0;
      for (let m; (m = re.exec(line));) {
        li.append(line.slice(last, m.index));
        last = re.lastIndex;
        const href = m[2] || m[3];
        const action = ActionLinks.parse(href, hosts());
        if (!action) { li.append(m[0]); continue; }
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'small action';
        b.textContent = m[1] || describe(action);
        b.title = describe(action);
        b.addEventListener('click', () => runAction(href));
        li.append(b);
      }
      li.append(line.slice(last));
      list.append(li);
    }
  }
  $('plan-edit').addEventListener('click', () => {
    const form = $('plan-form');
    form.hidden = !form.hidden;
    if (!form.hidden) {
      $('plan-text').value = localStorage.getItem(PLAN_KEY) || '';
      $('plan-text').focus();
    }
  });
  $('plan-form').addEventListener('submit', (e) => {
    e.preventDefault();
    localStorage.setItem(PLAN_KEY, $('plan-text').value);
    $('plan-form').hidden = true;
    renderPlan();
  });

  // ---- helper ----
  async function pair() {
    try {
      const j = await post('/api/live/helper/pair');
      $('pair-code').textContent = j.code;
      $('stage-link').href = `${base}/stage?code=${encodeURIComponent(j.code)}`;
    } catch (e) {
      $('pair-code').textContent = '—';
      say($('helper-status'), e.message, 'error');
    }
  }
  function renderDownloads(downloads) {
    const box = $('downloads');
    const entries = Object.entries(downloads || {});
    if (!entries.length) {
      box.textContent = 'This server has no copy of the helper to download: whoever runs Tessary can put the ' +
        'helper\'s packages in its helper/dist folder (see helper/README.md). Everything else on this page works without it.';
      return;
    }
    const ul = document.createElement('ul');
    ul.className = 'plain-list';
    for (const [platform, d] of entries) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.href = `${base}/helper/download/${platform}`;
      a.textContent = `Download the helper for ${platform === 'macos' ? 'macOS' : 'Windows'}`;
      li.append(a, ` (${(d.size / 1048576).toFixed(1)} MB)`);
      ul.append(li);
    }
    box.replaceChildren(ul);
  }
  async function refreshHelper() {
    try {
      const j = await api('/api/live/helper/status');
      renderDownloads(j.downloads);
      const st = $('helper-status');
      const packages = Object.keys(j.downloads || {}).length > 0;
      if (!j.connected) {
        say(st, packages ? 'The helper is not connected: download it below, start it and give it the code above.'
          : 'The helper is not connected.', packages ? 'error' : '');
      }
      else if (!j.state || !j.state.inMeeting) say(st, 'The helper is connected, not in a meeting yet.');
      else say(st, `The helper is in the meeting with ${(j.state.participants || []).length} participants.`, 'ok');
    } catch (e) {
      say($('helper-status'), e.message, 'error');
    }
  }

  // ---- people ----
  async function loadPeople(number) {
    const st = $('people-status');
    say(st, 'Reading who is expected…');
    try {
      const j = await api(`/api/live/people?meeting=${encodeURIComponent(number)}`);
      if (!j.ok) return say(st, j.error, 'error');
      people = j.people;
      const body = $('people').querySelector('tbody');
      body.replaceChildren();
      for (const p of people) {
        const tr = document.createElement('tr');
        for (const v of [p.name, p.email, p.role]) {
          const td = document.createElement('td');
          td.textContent = v;
          tr.append(td);
        }
        const td = document.createElement('td');
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'small secondary';
        b.textContent = 'Spotlight';
        b.setAttribute('aria-label', `Spotlight ${p.name || p.email}`);
        const who = p.name && p.email ? `${p.name} <${p.email}>` : p.name || p.email;
        b.addEventListener('click', () => runAction(ActionLinks.build(selfBase(), { action: 'spotlight', who })));
        td.append(b);
        tr.append(td);
        body.append(tr);
      }
      $('people').hidden = people.length === 0;
      say(st, [`${people.length} expected.`, ...j.notes].join(' '));
    } catch (e) {
      say(st, e.message, 'error');
    }
  }

  // ---- meetings and the SDK ----
  function loadSdk(version) {
    if (window.ZoomMtgEmbedded) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = `https://source.zoom.us/${version}/zoom-meeting-embedded-${version}.min.js`;
      s.crossOrigin = 'anonymous';
      s.onload = resolve;
      s.onerror = () => reject(new Error('unreachable'));
      document.head.append(s);
    });
  }
  async function openMeeting(number, role, joinUrl) {
    const st = $('sdk-status');
    loadPeople(number);
    if (!config.sdkConfigured) {
      say(st, 'The Meeting SDK is not set up on this server (ZOOM_SDK_KEY and ZOOM_SDK_SECRET), so the meeting opens in the Zoom app instead.', 'error');
      if (joinUrl) window.open(joinUrl, '_blank', 'noopener');
      return;
    }
    say(st, 'Signing in to the meeting…');
    const sig = await post('/api/live/signature', { meetingNumber: number, role });
    if (!sig.ok) return say(st, sig.error, 'error');
    try {
      await loadSdk(config.sdkVersion);
    } catch {
      say(st, 'Zoom’s Meeting SDK could not be loaded from Zoom (source.zoom.us): this computer seems to be offline. ' +
        'Open the meeting in the Zoom app instead; the helper, the plan and the stage work without it.', 'error');
      return;
    }
    try {
      const client = window.ZoomMtgEmbedded.createClient();
      $('zoom-root').hidden = false;
      await client.init({ zoomAppRoot: $('zoom-root'), language: 'en-US' });
      await client.join({
        signature: sig.signature, sdkKey: sig.sdkKey, meetingNumber: String(number).replace(/\D/g, ''),
        userName: config.userName, userEmail: config.userEmail, zak: sig.zak || '', password: '',
      });
      say(st, sig.zakError ? sig.zakError : 'In the meeting.', sig.zakError ? 'error' : 'ok');
    } catch (e) {
      say(st, `Zoom did not let the page join: ${e.reason || e.message || e}`, 'error');
    }
  }
  function meetingItem(m, label) {
    const li = document.createElement('li');
    const when = m.start ? new Date(m.start).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' }) : '';
    const title = document.createElement('span');
    title.textContent = label || `${m.topic}${when ? ' — ' + when : ''}`;
    const start = document.createElement('button');
    start.type = 'button';
    start.className = 'small';
    start.textContent = 'Start';
    start.addEventListener('click', () => openMeeting(m.id, 1, m.joinUrl));
    const join = document.createElement('button');
    join.type = 'button';
    join.className = 'small secondary';
    join.textContent = 'Join';
    join.addEventListener('click', () => openMeeting(m.id, 0, m.joinUrl));
    li.append(title, ' ', start, ' ', join);
    return li;
  }
  async function loadMeetings() {
    const st = $('meetings-status');
    try {
      const j = await api('/api/live/meetings');
      const list = $('meetings');
      list.replaceChildren();
      if (j.pmi) list.append(meetingItem({ id: j.pmi }, `Your personal room (${j.pmi})`));
      if (!j.ok) return say(st, j.error, 'error');
      for (const m of j.meetings) list.append(meetingItem(m));
      say(st, j.meetings.length ? '' : 'No upcoming meetings.');
    } catch (e) {
      say(st, e.message, 'error');
    }
  }
  $('join-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const typed = $('meeting-number').value.trim();
    if (!typed) return say($('sdk-status'), 'A meeting number is required', 'error');
    if (/[^\d\s-]/.test(typed)) {
      return say($('sdk-status'), 'A meeting number has only digits, like 123 4567 8901 (spaces and dashes are fine).', 'error');
    }
    const n = typed.replace(/\D/g, '');
    openMeeting(n, 0, '');
  });

  // ---- go pages in this browser ----
  if ('BroadcastChannel' in window) {
    const channel = new BroadcastChannel('tessary-live');
    channel.addEventListener('message', async (e) => {
      const m = e.data || {};
      if (m.type === 'hello') return channel.postMessage({ type: 'here' });
      if (m.type !== 'offer' || typeof m.href !== 'string') return;
      channel.postMessage({ type: 'taken', id: m.id });
      const result = await runAction(m.href, m.name);
      channel.postMessage({ type: 'done', id: m.id, result });
    });
  }

  (async () => {
    try {
      config = await api('/api/live/config');
      if (!config.sdkConfigured) {
        say($('sdk-status'), 'The Meeting SDK is not set up on this server, so Start and Join open the Zoom app.');
      }
    } catch (e) {
      say($('sdk-status'), e.message, 'error');
    }
    renderPlan();
    pair().then(refreshHelper);
    loadMeetings();
    setInterval(refreshHelper, 5000);
  })();
})();
