// The tasks page: proposed actions (edit, tick, add to Google Tasks, keep, dismiss, chase), an
// action pasted from someone else, and the own task list with its whiteboard export.
(() => {
  const root = document.getElementById('tasks-page');
  if (!root) return;
  const base = root.dataset.base || '';
  const tasksEnabled = root.dataset.tasksEnabled === '1';
  const hasPlayer = root.dataset.player === '1';
  const types = (root.dataset.types || '').split(',').map((t) => t.trim().toLowerCase()).filter(Boolean);
  const $ = (id) => document.getElementById(id);
  const el = (tag, props = {}, ...children) => {
    const e = Object.assign(document.createElement(tag), props);
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  };
  const isDate = (s) => /^\d{4}-\d{2}-\d{2}$/.test(s || '');
  // A meeting's title and date from its folder name ("2026-03-05 1200 Budget review").
  function meetingName(folderName) {
    const m = /^(\d{4}-\d{2}-\d{2})(?: (\d{2})(\d{2}))? (.+)$/.exec(folderName || '');
    return m ? { title: m[4], when: m[2] ? `${m[1]} ${m[2]}:${m[3]}` : m[1] } : { title: folderName || 'Meeting', when: '' };
  }
  // A task title field that grows with its text: one line until the words need more. Enter
  // does not add a line (a title is one line of text); the browser's own sizing is used where
  // it has one.
  const sizesItself = window.CSS && CSS.supports('field-sizing', 'content');
  function fit(area) {
    if (sizesItself) return;
    area.style.height = 'auto';
    area.style.height = `${area.scrollHeight + 2}px`;
  }
  function titleField(props) {
    const area = el('textarea', { rows: 1, autocomplete: 'off', spellcheck: true, ...props });
    area.addEventListener('keydown', (e) => { if (e.key === 'Enter') e.preventDefault(); });
    area.addEventListener('input', () => {
      if (/[\r\n]/.test(area.value)) area.value = area.value.replace(/[\r\n]+/g, ' ');
      fit(area);
    });
    requestAnimationFrame(() => fit(area));
    return area;
  }

  async function api(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      credentials: 'same-origin',
    });
    let data;
    try { data = await res.json(); } catch { data = { ok: false, error: `The server answered ${res.status}` }; }
    if (!res.ok && data.ok !== false) data = { ok: false, error: `The server answered ${res.status}` };
    return data;
  }
  function say(id, text, kind) {
    const s = $(id);
    s.textContent = text;
    s.className = 'status' + (kind ? ' ' + kind : '');
  }
  function ago(at) {
    const s = Math.max(0, Date.now() / 1000 - at);
    if (s < 90) return 'a minute ago';
    if (s < 3600) return `${Math.round(s / 60)} minutes ago`;
    if (s < 36 * 3600) return `${Math.round(s / 3600)} hours ago`;
    return `${Math.round(s / 86400)} days ago`;
  }
  function seconds(ts) {
    const m = /^(\d{1,2}):(\d{2}):(\d{2})$/.exec((ts || '').trim());
    return m ? (+m[1]) * 3600 + (+m[2]) * 60 + (+m[3]) : null;
  }
  // A moment as player links write it: "00:02:52".
  function hms(total) {
    const two = (n) => String(n).padStart(2, '0');
    return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
  }
  function meetingType(folderName) {
    const name = (folderName || '').toLowerCase();
    return types.find((t) => name.includes(t)) || 'general';
  }

  // ----- Proposals -----
  let proposals = [];
  const everyone = $('everyone');

  function renderProposals(data) {
    $('proposals-loading').hidden = true;
    const groups = $('proposal-groups');
    groups.replaceChildren();
    proposals = data.proposals || [];
    const source = $('proposals-source');
    source.textContent = data.cached && data.snapshot_at
      ? `As of ${ago(data.snapshot_at)} — “Check again” looks through your meetings now.` : '';
    const empty = $('proposals-empty');
    if (data.authorised === false) {
      empty.textContent = 'Google is not authorised yet, so Tessary cannot read your meetings. Authorise Google in Settings.';
      empty.append(' ', el('a', { href: base + '/settings', textContent: 'Open Settings' }));
    } else {
      empty.textContent = everyone.checked ? 'Nobody has an open action. Everything has been filed or dismissed.'
        : 'Nothing is waiting for you. New actions appear here once a meeting has been analysed.';
    }
    empty.hidden = proposals.length > 0;
    $('proposal-bar').hidden = proposals.length === 0;

    // Grouped by meeting, newest meeting first (folder names begin with the date).
    const byMeeting = new Map();
    proposals.forEach((p, i) => {
      const key = p.folder_id || p.spreadsheet_id;
      if (!byMeeting.has(key)) byMeeting.set(key, { name: p.folder_name || '', folder: p.folder_id, items: [] });
      byMeeting.get(key).items.push(i);
    });
    const ordered = [...byMeeting.values()].sort((a, b) => b.name.localeCompare(a.name));
    for (const g of ordered) {
      const { title, when } = meetingName(g.name);
      const head = el('h3', {}, g.folder ? el('a', { href: `${base}/meetings/${encodeURIComponent(g.folder)}`, textContent: title }) : title);
      if (when) head.append(' ', el('span', { className: 'muted small when', textContent: when }));
      const list = el('ul', { className: 'proposals' });
      for (const i of g.items) list.append(proposalRow(proposals[i], i));
      groups.append(el('section', { className: 'proposal-group' }, head, list));
    }
    updateSelected();
  }

  function proposalRow(p, i) {
    const id = `p${i}`;
    const li = el('li', { className: 'proposal' });
    li.dataset.index = i;
    const tick = el('input', { type: 'checkbox', id: `${id}-tick`, className: 'tick' });
    tick.setAttribute('aria-label', `Select “${p.title}”`);
    tick.addEventListener('change', updateSelected);
    const title = titleField({ id: `${id}-title`, className: 'title', value: p.title });
    title.setAttribute('aria-label', 'Action');
    const due = el('input', { type: 'date', id: `${id}-due`, className: 'due', value: isDate(p.due) ? p.due : '' });
    due.setAttribute('aria-label', 'Due date');
    const meta = el('p', { className: 'meta small muted' });
    meta.append(p.owner ? `For ${p.owner}` : 'No owner named');
    if (p.due && !isDate(p.due)) meta.append(` · due “${p.due}”`);
    const at = seconds(p.timestamp);
    if (p.timestamp) {
      meta.append(' · ');
      if (hasPlayer && at !== null && p.folder_id) {
        meta.append(el('a', { href: `${base}/meetings/${encodeURIComponent(p.folder_id)}/watch?t=${encodeURIComponent(hms(at))}`, textContent: `at ${p.timestamp}` }));
      } else {
        meta.append(`at ${p.timestamp}`);
      }
    }
    const fields = el('div', { className: 'proposal-fields' }, title, due);
    const body = el('div', { className: 'proposal-body' }, fields, meta);
    li.append(tick, body);
    if (!p.mine) {
      const chase = el('button', { type: 'button', className: 'secondary small', textContent: 'Chase' });
      chase.setAttribute('aria-label', `Add a reminder to chase ${p.owner || 'the owner'} about “${p.title}”`);
      chase.disabled = !tasksEnabled;
      chase.addEventListener('click', () => addItems([chaseItem(p)], 'chase'));
      li.append(chase);
      li.classList.add('others');
    }
    return li;
  }

  function item(i) {
    const p = proposals[i];
    const title = $(`p${i}-title`).value.trim();
    const listed = isDate(p.due) ? p.due : '';
    const due = $(`p${i}-due`).value;
    const out = { ...p, title, due, due_edited: due !== listed };
    if (title !== p.title) out.match_title = p.title;
    return out;
  }
  function chaseItem(p) {
    return { ...p, title: `Chase ${p.owner || 'the owner'}: ${p.title}`, match_title: p.title, chase: true,
             due: isDate(p.due) ? p.due : '', due_edited: false };
  }
  function selected() {
    return [...document.querySelectorAll('#proposal-groups .tick:checked')].map((t) => +t.closest('li').dataset.index);
  }
  function updateSelected() {
    const n = selected().length;
    $('selected-count').textContent = `${n} selected`;
    $('add-selected').disabled = n === 0 || !tasksEnabled;
    $('dismiss-selected').disabled = n === 0;
    $('keep-selected').disabled = n === 0;
  }

  async function loadProposals(fresh) {
    $('proposals-loading').hidden = false;
    const q = new URLSearchParams();
    if (fresh) q.set('fresh', '1');
    if (everyone.checked) q.set('everyone', '1');
    const data = await api('GET', `/api/tasks/proposals?${q}`);
    if (!data.ok) {
      $('proposals-loading').hidden = true;
      say('proposals-status', data.error || 'The proposals could not be read.', 'error');
      return false;
    }
    renderProposals(data);
    return true;
  }

  function report(done, verb, missed) {
    let text = `${done} ${verb}.`;
    if (missed && missed.length) text += ` ${missed.length} could not be found any more (filed or changed meanwhile): ${missed.join('; ')}`;
    say('proposals-status', text, missed && missed.length ? 'error' : 'ok');
  }

  async function addItems(items, kind) {
    say('proposals-status', 'Adding…');
    const data = await api('POST', '/api/tasks/add', { items });
    if (!data.ok) return say('proposals-status', data.error, 'error');
    report(data.added, kind === 'chase' ? 'reminder added to Google Tasks' : 'added to Google Tasks', data.missed);
    await loadProposals(true);
  }
  $('add-selected').addEventListener('click', () => addItems(selected().map(item)));
  $('dismiss-selected').addEventListener('click', async () => {
    const data = await api('POST', '/api/tasks/dismiss', { items: selected().map(item) });
    if (!data.ok) return say('proposals-status', data.error, 'error');
    report(data.dismissed, 'dismissed', data.missed);
    await loadProposals(true);
  });
  $('keep-selected').addEventListener('click', async () => {
    const tasks = selected().map((i) => {
      const it = item(i);
      return { title: it.title, owner: it.owner, due: isDate(it.due) ? it.due : '', meeting_type: meetingType(it.folder_name),
               folder_id: it.folder_id, folder_name: it.folder_name, timestamp: it.timestamp,
               spreadsheet_id: it.spreadsheet_id, match_title: proposals[i].title };
    });
    const data = await api('POST', '/api/ttasks/save', { tasks });
    if (!data.ok) return say('proposals-status', data.error, 'error');
    say('proposals-status', `${data.tasks.length} kept in your task list.`, 'ok');
    await Promise.all([loadProposals(true), loadOwn()]);
  });
  everyone.addEventListener('change', () => loadProposals(false));
  $('refresh').addEventListener('click', async () => {
    say('proposals-status', 'Looking through your meetings…');
    if (await loadProposals(true)) {
      const n = proposals.length;
      say('proposals-status', `Checked your meetings just now: ${n === 0 ? 'nothing' : n === 1 ? '1 action' : `${n} actions`} to review.`, 'ok');
    }
  });

  // ----- An action someone sent -----
  $('paste-add').disabled = !tasksEnabled;
  $('paste-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const title = $('paste-text').value.trim();
    const data = await api('POST', '/api/tasks/create', { title, notes: '', due: $('paste-due').value });
    if (!data.ok) return say('paste-status', data.error, 'error');
    $('paste-text').value = '';
    say('paste-status', 'Added to Google Tasks.', 'ok');
  });
  $('paste-keep').addEventListener('click', async () => {
    const title = $('paste-text').value.trim();
    const data = await api('POST', '/api/ttasks/save', { tasks: [{ title, due: $('paste-due').value, meeting_type: ownType() === 'all' ? '' : ownType() }] });
    if (!data.ok) return say('paste-status', data.error, 'error');
    $('paste-text').value = '';
    say('paste-status', 'Kept in your task list.', 'ok');
    await loadOwn();
  });

  // ----- The own task list -----
  const ownType = () => $('own-type').value;
  const STATUSES = [['open', 'Open'], ['in_progress', 'In progress'], ['done', 'Done']];

  function ownRow(t) {
    const tr = el('tr');
    tr.dataset.id = t.id;
    const cell = (child, label) => { const td = el('td', {}, child); if (label) td.dataset.label = label; return td; };
    const input = (cls, value, label, type = 'text') => {
      const i = el('input', { className: cls, value: value || '', type, autocomplete: 'off' });
      i.setAttribute('aria-label', label);
      i.addEventListener('change', () => saveRow(tr));
      return i;
    };
    const tick = el('input', { type: 'checkbox', className: 'own-tick' });
    tick.setAttribute('aria-label', `Select “${t.title}”`);
    tick.addEventListener('change', updateOwnSelected);
    const status = el('select', { className: 'status-field' });
    status.setAttribute('aria-label', 'Status');
    for (const [v, label] of STATUSES) status.append(el('option', { value: v, textContent: label, selected: t.status === v }));
    status.addEventListener('change', () => saveRow(tr));
    const titleBox = titleField({ className: 't-title', value: t.title || '' });
    titleBox.setAttribute('aria-label', 'Task');
    titleBox.addEventListener('change', () => saveRow(tr));
    const title = el('div', {}, titleBox);
    const where = [t.folder_name && meetingName(t.folder_name).title, t.timestamp && `at ${t.timestamp}`].filter(Boolean).join(' · ');
    if (where || t.meeting_type) title.append(el('p', { className: 'small muted', textContent: [t.meeting_type, where].filter(Boolean).join(' · ') }));
    if (t.gtask_id) title.append(el('span', { className: 'badge', textContent: 'In Google Tasks' }));
    const del = el('button', { type: 'button', className: 'secondary small', textContent: 'Delete' });
    del.setAttribute('aria-label', `Delete “${t.title}”`);
    del.addEventListener('click', async () => {
      const data = await api('POST', '/api/ttasks/delete', { id: t.id });
      if (!data.ok) return say('own-status', data.error, 'error');
      await loadOwn();
    });
    tr.append(cell(tick), cell(title, 'Task'), cell(input('t-owner', t.owner, 'For'), 'For'), cell(status, 'Status'),
              cell(input('t-note', t.note, 'Progress note'), 'Progress'), cell(input('t-due', t.due, 'Due date', 'date'), 'Due'),
              cell(del));
    tr.task = t;
    return tr;
  }
  async function saveRow(tr) {
    const t = tr.task;
    const q = (sel) => tr.querySelector(sel).value;
    const title = q('.t-title').trim();
    if (!title) return say('own-status', 'Every task needs a title', 'error');
    const data = await api('POST', '/api/ttasks/save', { tasks: [{ id: t.id, title, owner: q('.t-owner'), status: q('.status-field'),
      note: q('.t-note'), due: q('.t-due'), meeting_type: t.meeting_type }] });
    if (!data.ok) return say('own-status', data.error, 'error');
    tr.task = data.tasks[0];
    say('own-status', 'Saved.', 'ok');
  }
  async function loadOwn() {
    const data = await api('GET', `/api/ttasks?type=${encodeURIComponent(ownType())}`);
    if (!data.ok) return say('own-status', data.error, 'error');
    const body = $('own-table').querySelector('tbody');
    body.replaceChildren(...data.tasks.map(ownRow));
    $('own-empty').hidden = data.tasks.length > 0;
    $('own-table').hidden = data.tasks.length === 0;
    $('own-bar').hidden = data.tasks.length === 0;
    $('wb').hidden = !boardsConfigured || data.tasks.length === 0;
    updateOwnSelected();
  }
  const ownSelected = () => [...document.querySelectorAll('#own-table .own-tick:checked')].map((t) => t.closest('tr').dataset.id);
  function updateOwnSelected() {
    const n = ownSelected().length;
    $('own-selected').textContent = `${n} selected`;
    $('send-google').disabled = n === 0 || !tasksEnabled;
    $('wb-export').disabled = n === 0;
  }
  $('own-type').addEventListener('change', loadOwn);
  $('own-new').addEventListener('submit', async (e) => {
    e.preventDefault();
    const title = $('new-title').value.trim();
    const data = await api('POST', '/api/ttasks/save', { tasks: [{ title, owner: $('new-owner').value, due: $('new-due').value,
      meeting_type: ownType() === 'all' ? '' : ownType() }] });
    if (!data.ok) return say('own-status', data.error, 'error');
    $('new-title').value = '';
    $('new-owner').value = '';
    $('new-due').value = '';
    await loadOwn();
  });
  $('send-google').addEventListener('click', async () => {
    const data = await api('POST', '/api/ttasks/to-google', { ids: ownSelected() });
    if (!data.ok) return say('own-status', data.error, 'error');
    const parts = [`${data.added} sent to Google Tasks`];
    if (data.skipped) parts.push(`${data.skipped} already there`);
    if (data.missing) parts.push(`${data.missing} no longer in the list`);
    say('own-status', parts.join(', ') + '.', 'ok');
    await loadOwn();
  });

  // Whiteboard export: offered only when this copy is connected to a whiteboard.
  let boardsConfigured = false;
  async function loadBoards() {
    const data = await api('GET', '/api/whiteboard/boards');
    if (!data.configured) return;
    boardsConfigured = true;
    $('wb').hidden = $('own-table').querySelector('tbody').children.length === 0;
    if (!data.ok) return say('own-status', `The whiteboard's boards could not be listed: ${data.error}`, 'error');
    const select = $('wb-board');
    for (const b of data.boards || []) select.append(el('option', { value: b.id, textContent: b.name || b.id }));
  }
  $('wb-board').addEventListener('change', () => { $('wb-new-field').hidden = $('wb-board').value !== ''; });
  $('wb-export').addEventListener('click', async () => {
    const body = { task_ids: ownSelected() };
    if ($('wb-board').value) body.board_id = $('wb-board').value; else body.new_board_name = $('wb-new').value;
    const data = await api('POST', '/api/whiteboard/export', body);
    if (!data.ok) return say('own-status', data.error, 'error');
    const s = $('own-status');
    s.className = 'status ok';
    s.replaceChildren(`${data.imported} placed on the board${data.skipped_existing ? `, ${data.skipped_existing} were there already` : ''}. `,
      el('a', { href: data.board_url, textContent: 'Open the board', target: '_blank', rel: 'noopener' }));
    if (!$('wb-board').value) {
      $('wb-board').append(el('option', { value: data.board_id, textContent: $('wb-new').value.trim(), selected: true }));
      $('wb-new-field').hidden = true;
    }
  });

  loadProposals(false);
  loadOwn();
  loadBoards();
})();
