// The collector's page: the sessions it received and, for the chosen one, its flows and events on
// one time axis, its summary and its raw payloads. Served by a collector it reads the JSON
// endpoints and refreshes itself; inside a report file it reads the data embedded beside it.
// Every text that came from a sender is set with textContent, never parsed as markup.
'use strict';

(function () {
  const RefreshMs = 2000;
  const embedded = document.getElementById('vq-data');
  const report = embedded ? JSON.parse(embedded.textContent) : null;
  let chosen = null;
  let shownDetail = '';
  let lastSessions = '';

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function valueText(value) {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function timeText(iso) {
    return iso ? iso.replace('T', ' ').replace('Z', '') : '–';
  }

  function secondsText(seconds) {
    return typeof seconds === 'number' ? seconds.toFixed(3) + ' s' : '–';
  }

  function successText(success) {
    return success === true ? 'succeeded' : success === false ? 'failed' : 'no end';
  }

  function setStatus(text, bad) {
    const status = document.getElementById('status');
    status.textContent = text;
    status.classList.toggle('bad', !!bad);
  }

  function renderDelivery(delivery) {
    const list = document.getElementById('delivery');
    clear(list);
    const add = (name, value, className) => {
      const pair = el('div');
      pair.appendChild(el('dt', null, name));
      pair.appendChild(el('dd', className, value));
      list.appendChild(pair);
    };
    add('Requests stored', delivery.requests);
    add('Events stored', delivery.events);
    add('Repeats dropped', delivery.repeats_dropped);
    const reasons = Object.keys(delivery.refused || {});
    if (reasons.length === 0) add('Refused', report ? 'not known in a report' : 'none');
    for (const reason of reasons) add('Refused: ' + reason, delivery.refused[reason], 'bad');
  }

  function renderSessions(document_) {
    const body = document.querySelector('#sessions tbody');
    clear(body);
    document.getElementById('no-sessions').hidden = document_.sessions.length > 0;
    for (const session of document_.sessions) {
      const row = el('tr', session.session_id === chosen ? 'chosen' : null);
      row.dataset.sessionId = session.session_id;
      const pick = el('button', 'link', session.session_id);
      pick.type = 'button';
      pick.addEventListener('click', () => choose(session.session_id));
      const first = el('td');
      first.appendChild(pick);
      row.appendChild(first);
      const cells = [session.app_id, session.app_version, session.user_id, session.app_environment === null ? '–' : session.app_environment];
      for (const cell of cells) row.appendChild(el('td', null, cell));
      for (const count of [session.events, session.requests, session.repeats_dropped]) row.appendChild(el('td', 'number', count));
      row.appendChild(el('td', null, timeText(session.first_received)));
      row.appendChild(el('td', null, timeText(session.last_received)));
      body.appendChild(row);
    }
    renderDelivery(document_.delivery);
  }

  // The span of the time axis: every flow, sub-flow and recorded event of the session.
  function axisOf(detail) {
    let start = Infinity;
    let end = -Infinity;
    const take = (from, seconds) => {
      const at = Date.parse(from);
      if (Number.isNaN(at)) return;
      start = Math.min(start, at);
      end = Math.max(end, at + (typeof seconds === 'number' ? seconds * 1000 : 0));
    };
    for (const flow of detail.flows) {
      if (flow.start_utc) take(flow.start_utc, flow.seconds);
      for (const sub of flow.sub_flows) if (sub.start_utc) take(sub.start_utc, sub.seconds);
    }
    for (const event of detail.events) if (event.recorded_utc) take(event.recorded_utc, 0);
    if (!Number.isFinite(start)) return null;
    return { start: start, span: Math.max(end - start, 1) };
  }

  function place(node, axis, from, seconds) {
    const at = Date.parse(from);
    node.style.left = ((at - axis.start) / axis.span * 100) + '%';
    if (seconds !== undefined) node.style.width = Math.max(seconds * 1000 / axis.span * 100, 0) + '%';
  }

  function flowRow(flow, axis, kind) {
    const row = el('div', 'flow-row ' + kind);
    const label = el('div', 'flow-label');
    label.appendChild(el('span', 'flow-name', flow.name || '(unnamed)'));
    label.appendChild(el('span', 'flow-time', secondsText(flow.seconds)));
    label.appendChild(el('span', 'flow-success ' + successText(flow.success).replace(' ', '-'), successText(flow.success)));
    row.appendChild(label);
    const track = el('div', 'track');
    if (axis && flow.start_utc && typeof flow.seconds === 'number') {
      const bar = el('div', 'bar ' + kind + (flow.success === false ? ' failed' : ''));
      bar.dataset.seconds = String(flow.seconds);
      bar.title = (flow.name || '') + ': ' + timeText(flow.start_utc) + ', ' + secondsText(flow.seconds) + ', ' + successText(flow.success);
      place(bar, axis, flow.start_utc, flow.seconds);
      track.appendChild(bar);
    } else {
      track.appendChild(el('span', 'no-bar', flow.start_utc ? 'no time' : 'its flow event did not arrive'));
    }
    row.appendChild(track);
    return row;
  }

  function renderFlows(detail, axis) {
    const flows = document.getElementById('flows');
    clear(flows);
    document.getElementById('no-flows').hidden = detail.flows.length > 0;
    if (axis && detail.flows.length > 0) {
      const scale = el('div', 'flow-row scale');
      scale.appendChild(el('div', 'flow-label', 'UTC'));
      const track = el('div', 'track');
      track.appendChild(el('span', 'scale-start', timeText(new Date(axis.start).toISOString())));
      track.appendChild(el('span', 'scale-end', '+' + (axis.span / 1000).toFixed(3) + ' s'));
      scale.appendChild(track);
      flows.appendChild(scale);
    }
    const ordered = detail.flows.slice().sort((a, b) => (Date.parse(a.start_utc) || Infinity) - (Date.parse(b.start_utc) || Infinity));
    for (const flow of ordered) {
      const group = el('div', 'flow-group');
      group.appendChild(flowRow(flow, axis, 'flow'));
      const subs = flow.sub_flows.slice().sort((a, b) => Date.parse(a.start_utc) - Date.parse(b.start_utc));
      for (const sub of subs) group.appendChild(flowRow(sub, axis, 'sub-flow'));
      flows.appendChild(group);
    }
  }

  function renderEvents(detail, axis) {
    const filter = document.getElementById('event-filter');
    const wanted = filter.value;
    const names = Array.from(new Set(detail.events.map((event) => event.name))).sort();
    while (filter.options.length > 1) filter.remove(1);
    for (const name of names) {
      const option = el('option', null, name);
      option.value = name;
      filter.appendChild(option);
    }
    filter.value = names.includes(wanted) ? wanted : '';
    const shown = detail.events.filter((event) => !filter.value || event.name === filter.value);
    shown.sort((a, b) => (Date.parse(a.recorded_utc || a.received_utc) - Date.parse(b.recorded_utc || b.received_utc)) || a.id - b.id);
    document.getElementById('event-count').textContent = shown.length + ' of ' + detail.events.length + ' events';

    const timeline = document.getElementById('timeline');
    clear(timeline);
    const row = el('div', 'flow-row');
    row.appendChild(el('div', 'flow-label', filter.value ? filter.value : 'All events'));
    const track = el('div', 'track');
    row.appendChild(track);
    for (const event of shown) {
      if (!axis || !event.recorded_utc) continue;
      const dot = el('div', 'dot');
      dot.title = event.name + ' at ' + timeText(event.recorded_utc);
      place(dot, axis, event.recorded_utc);
      track.appendChild(dot);
    }
    timeline.appendChild(row);

    const body = document.querySelector('#events tbody');
    clear(body);
    for (const event of shown) {
      const line = el('tr');
      line.appendChild(el('td', null, timeText(event.recorded_utc)));
      line.appendChild(el('td', null, timeText(event.received_utc)));
      line.appendChild(el('td', 'event-name', event.name));
      const attributes = el('td', 'attributes');
      for (const [name, value] of event.attributes) {
        const pair = el('span', 'attribute');
        pair.appendChild(el('span', 'attribute-name', name));
        pair.appendChild(el('span', 'attribute-value', valueText(value)));
        attributes.appendChild(pair);
      }
      line.appendChild(attributes);
      body.appendChild(line);
    }
  }

  function renderSummary(detail) {
    const body = document.querySelector('#summary tbody');
    clear(body);
    document.getElementById('no-summary').hidden = detail.summary !== null;
    document.getElementById('summary').hidden = detail.summary === null;
    for (const [name, value] of detail.summary || []) {
      const row = el('tr');
      row.appendChild(el('td', null, name));
      row.appendChild(el('td', null, valueText(value)));
      body.appendChild(row);
    }
  }

  function renderPayloads(detail) {
    const payloads = document.getElementById('payloads');
    clear(payloads);
    for (const payload of detail.payloads) {
      const box = el('details', 'payload');
      box.appendChild(el('summary', null, 'Request ' + payload.request_id + ', ' + payload.protocol + ', ' + payload.events + ' events, received ' + timeText(payload.received_utc)));
      let text = payload.body === null ? '(not kept: the database is older than raw bodies)' : payload.body;
      try {
        if (payload.protocol === 'collector' && payload.body !== null) text = JSON.stringify(JSON.parse(payload.body), null, 2);
      } catch (error) {
        // Shown as it arrived.
      }
      box.appendChild(el('pre', null, text));
      payloads.appendChild(box);
    }
  }

  function renderDetail(detail) {
    const text = JSON.stringify(detail);
    if (text === shownDetail) return;
    shownDetail = text;
    document.getElementById('session').hidden = false;
    document.getElementById('session-title').textContent = detail.session.session_id;
    const axis = axisOf(detail);
    renderFlows(detail, axis);
    renderEvents(detail, axis);
    renderSummary(detail);
    renderPayloads(detail);
  }

  function markChosen() {
    for (const row of document.querySelectorAll('#sessions tbody tr')) row.classList.toggle('chosen', row.dataset.sessionId === chosen);
  }

  function choose(sessionId) {
    chosen = sessionId;
    shownDetail = '';
    markChosen();
    if (report) {
      const detail = report.details.find((entry) => entry.session.session_id === sessionId);
      if (detail) renderDetail(detail);
    } else {
      refresh();
    }
  }

  async function fetchJson(path) {
    const answer = await fetch(path, { cache: 'no-store' });
    if (!answer.ok) throw new Error(path + ' answered ' + answer.status);
    return answer.json();
  }

  async function refresh() {
    try {
      const sessions = await fetchJson('/api/sessions');
      const text = JSON.stringify(sessions);
      if (text !== lastSessions) {
        lastSessions = text;
        renderSessions(sessions);
      }
      if (chosen === null && sessions.sessions.length > 0) chosen = sessions.sessions[0].session_id;
      markChosen();
      if (chosen !== null) renderDetail(await fetchJson('/api/sessions/' + encodeURIComponent(chosen)));
      setStatus('Updated ' + new Date().toLocaleTimeString() + '; refreshes every ' + RefreshMs / 1000 + ' s');
    } catch (error) {
      setStatus('The collector cannot be reached: ' + error.message, true);
    }
  }

  document.getElementById('event-filter').addEventListener('change', () => {
    const detail = JSON.parse(shownDetail || 'null');
    if (detail) renderEvents(detail, axisOf(detail));
  });

  if (report) {
    renderSessions(report);
    setStatus('A report of ' + report.sessions.length + ' sessions; it does not refresh');
    if (report.sessions.length > 0) choose(report.sessions[0].session_id);
  } else {
    refresh();
    setInterval(refresh, RefreshMs);
  }
})();
