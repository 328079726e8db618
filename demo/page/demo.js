'use strict';
// The demo exam page: calls the client's commands, shows its answers and events, and the
// heartbeats that the demo platform has received. Every value reaches the page as text.
(function () {
  const EVENTS = [
    'lockdown://violation',
    'lockdown://forbidden-process',
    'lockdown://forbidden-cleared',
    'lockdown://scanner-error',
    'lockdown://vm-detected',
    'lockdown://multi-screen-detected',
  ];
  const MODE_LABELS = { setup: 'préparation', exam: 'examen en cours', post_exam: 'examen terminé' };
  const LOG_LIMIT = 100;
  const BEAT_ROWS = 12;
  const BEATS_EVERY_MS = 3000;

  const ipc = window.__VX_IPC__;
  const $ = (id) => document.getElementById(id);

  function randomHex(bytes) {
    const values = crypto.getRandomValues(new Uint8Array(bytes));
    return Array.from(values, (b) => b.toString(16).padStart(2, '0')).join('');
  }
  // A session id in the shape of a UUID, and a token of 40 letters and digits.
  const hex = randomHex(16);
  const SESSION = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20),
    hex.slice(20)].join('-');
  const TOKEN = 'demo' + randomHex(18);

  function clock(ms) {
    return new Date(ms).toLocaleTimeString('fr-FR');
  }

  function show(value) {
    return value === undefined ? 'undefined' : JSON.stringify(value);
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Newest first, at most LOG_LIMIT entries.
  function prepend(list, item) {
    const empty = list.querySelector('.empty');
    if (empty) empty.remove();
    list.insertBefore(item, list.firstChild);
    while (list.children.length > LOG_LIMIT) list.lastChild.remove();
  }

  function logEntry(list, className, name, detail) {
    const item = element('li', className);
    item.append(element('time', '', clock(Date.now())), ' ', element('code', 'name', name), ' ',
      element('span', 'detail', detail));
    prepend(list, item);
  }

  function setMode(mode) {
    const node = $('mode');
    node.textContent = mode;
    node.dataset.mode = mode;
    $('mode-label').textContent = MODE_LABELS[mode] || '';
  }

  // One command through the page API; its answer or error text goes to the answers log.
  async function call(command, args) {
    const shown = command + (args && args.allowed !== undefined ? '(' + args.allowed + ')' : '');
    try {
      const value = await ipc.invoke(command, args);
      logEntry($('answers'), 'ok', shown, '→ ' + show(value));
      return { ok: true, value };
    } catch (e) {
      const text = String(e);
      logEntry($('answers'), 'error', shown, '→ erreur : ' + text);
      return { ok: false, error: text };
    }
  }

  async function enter() {
    const answer = await call('enter_exam_mode',
      { req: { session_id: SESSION, session_token: TOKEN } });
    if (answer.ok || answer.error === 'already_in_exam') {
      setMode('exam');
      $('exit').focus();
    }
  }

  async function exit() {
    const answer = await call('exit_exam_mode', { req: { session_id: SESSION } });
    if (answer.ok) setMode('post_exam');
    else if (answer.error === 'not_in_exam') setMode('setup');
    if (answer.ok || answer.error === 'not_in_exam') $('enter').focus();
  }

  function cell(row, value) {
    row.append(element('td', '', value === null || value === undefined ? '—' : String(value)));
  }

  function showBeats(state) {
    $('close-apps').hidden = !(ipc && state.fakeTools === true);
    const beats = Array.isArray(state.beats) ? state.beats.slice(0, BEAT_ROWS) : [];
    const count = Number(state.received) || 0;
    $('beat-count').textContent = count === 0 ? 'Aucun battement reçu.'
      : count + (count === 1 ? ' battement reçu' : ' battements reçus') +
        ' (les plus récents en premier).';
    const rows = beats.map((beat) => {
      const row = element('tr', beat.mode === 'exam' ? 'exam' : '');
      cell(row, clock(beat.receivedAt));
      for (const key of ['mode', 'hookOk', 'displays', 'scannerOk', 'unreadableProcesses',
        'exiting']) cell(row, beat[key]);
      cell(row, typeof beat.sessionId === 'string' ? beat.sessionId.slice(0, 8) + '…' : null);
      return row;
    });
    $('beats').replaceChildren(...rows);
  }

  async function pollBeats() {
    try {
      const response = await fetch('/demo/beats', { cache: 'no-store' });
      if (response.ok) showBeats(await response.json());
    } catch (e) {
      // The next poll tries again.
    }
    setTimeout(pollBeats, BEATS_EVERY_MS);
  }

  async function start() {
    pollBeats();
    if (!ipc) {
      $('no-client').hidden = false;
      for (const button of document.querySelectorAll('button')) button.disabled = true;
      return;
    }
    $('session').textContent = SESSION;
    $('identity').textContent = show(window.__VX_LOCKDOWN__);
    for (const name of EVENTS) {
      await ipc.listen(name, (e) => logEntry($('events'), 'event', e.event, show(e.payload)));
    }
    $('enter').addEventListener('click', enter);
    $('exit').addEventListener('click', exit);
    for (const button of document.querySelectorAll('button[data-command]')) {
      const args = button.dataset.allowed ? { allowed: button.dataset.allowed === 'true' } : {};
      button.addEventListener('click', () => call(button.dataset.command, args));
    }
    try {
      $('app-version').textContent = show(await ipc.invoke('vx.app.version'));
    } catch (e) {
      $('app-version').textContent = 'erreur : ' + String(e);
    }
    // The scan's first pass came before this page listened: ask for its finding.
    call('list_forbidden_apps', {});
  }

  start();
})();
