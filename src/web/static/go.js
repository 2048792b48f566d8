// The go page: a meeting-action link clicked outside the facilitation view. The action is first
// offered to a facilitation view open in this browser (BroadcastChannel "tessary-live"); when
// none takes it within a moment, the server runs it (POST /api/live/go).
(() => {
  const root = document.querySelector('.go');
  const base = root.dataset.base;
  const hosts = [location.host, ...JSON.parse(root.dataset.hosts || '[]')];
  const what = document.getElementById('go-what');
  const status = document.getElementById('go-status');
  const OFFER_WAIT_MS = 700;

  function say(text, kind = '') {
    status.textContent = text;
    status.className = 'status' + (kind ? ' ' + kind : '');
  }
  function show(result) {
    say(result.said || result.error || (result.ok ? 'Done.' : 'That did not work.'), result.ok ? 'ok' : 'error');
  }

  const href = location.href;
  const action = ActionLinks.parse(href, hosts);
  if (!action) {
    what.textContent = 'That is not a meeting action link.';
    return;
  }
  what.textContent = {
    spotlight: () => `Spotlight ${action.who}`,
    unspotlight: () => (action.who ? `Remove the spotlight from ${action.who}` : 'Remove every spotlight'),
    chat: () => `Post to the chat: “${action.text}”`,
    timer: () => (action.seconds === 'stop' ? 'Stop the timer' : `Start a ${action.seconds}-second timer`),
    music: () => (action.source === 'stop' ? 'Stop the music' : 'Play music on the stage'),
    slide: () => `Show slide ${action.slide} of ${action.deck}`,
    video: () => 'Play the video on the stage',
  }[action.action]();

  async function viaServer() {
    say('Asking the server…');
    try {
      const res = await fetch(`${base}/api/live/go`, {
        method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ href }),
      });
      if (!(res.headers.get('content-type') || '').includes('application/json')) {
        say('You are not signed in here.', 'error');
        document.getElementById('go-signin').hidden = false;
        return;
      }
      show(await res.json());
    } catch (e) {
      say(`The server could not be reached: ${e.message}`, 'error');
    }
  }

  if (!('BroadcastChannel' in window)) {
    viaServer();
    return;
  }
  const channel = new BroadcastChannel('tessary-live');
  const id = `${Date.now()}-${Math.random().toString(36).slice(2)}`;
  let taken = false;
  channel.addEventListener('message', (e) => {
    const m = e.data || {};
    if (m.id !== id) return;
    if (m.type === 'taken') {
      taken = true;
      say('The facilitation view is running it…');
    } else if (m.type === 'done') {
      show(m.result || {});
      channel.close();
    }
  });
  say('Offering it to your facilitation view…');
  channel.postMessage({ type: 'offer', id, href });
  setTimeout(() => {
    if (!taken) {
      channel.close();
      viaServer();
    }
  }, OFFER_WAIT_MS);
})();
