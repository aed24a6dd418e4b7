// What every part of the page shares: the session it shows, requests to the server in order,
// the newest-wins loop that keeps one request of a kind in flight, and the messages banner.

export const $ = (id) => document.getElementById(id);
export const SVG = 'http://www.w3.org/2000/svg';

export let session = null;  // api/session: the layer, the setup and the registrations
export function setSession(s) { session = s; }

// Whether a key press goes to a field being typed in.
export function typing(ev) {
  const t = ev.target;
  return t instanceof HTMLInputElement || t instanceof HTMLSelectElement || t instanceof HTMLTextAreaElement;
}

export async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch('api/' + path, init);
  } catch (e) {
    throw new Error('the preview server does not answer (was it stopped?)');
  }
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || `${res.status} ${res.statusText}`);
  return data;
}

// The newest wish wins, one request in flight: want(job) keeps JOB as the one to send next
// (MERGE folds it into one not yet sent, else it replaces it), run(job) sends it, and what
// was wanted meanwhile goes once that ends. A job waits while READY(job) says no; pump() asks
// again.
export function newestWins(run, { merge = null, ready = () => true } = {}) {
  let next = null;
  let has = false;
  let busy = false;
  const pump = () => {
    if (busy || !has || !ready(next)) return;
    const job = next;
    next = null;
    has = false;
    busy = true;
    Promise.resolve()
      .then(() => run(job))
      .catch(() => {})
      .finally(() => { busy = false; pump(); });
  };
  return {
    want(job) {
      next = has && merge ? merge(next, job) : job;
      has = true;
      pump();
    },
    pending: () => has,
    pump,
  };
}

// Events go to the server one after another, in the order they happened.
let queue = Promise.resolve();
export function enqueue(task) {
  const run = queue.then(task).catch((e) => note(e.message));
  queue = run;
  return run;
}

const banner = $('banner');
let noteTimer = 0;
export function showError(title, message) {
  clearTimeout(noteTimer);
  banner.className = 'banner';
  banner.replaceChildren(Object.assign(document.createElement('b'), { textContent: title }),
    document.createTextNode(message));
  banner.hidden = false;
  banner.dataset.kind = 'error';
}
export function note(message) {
  clearTimeout(noteTimer);
  banner.className = 'banner note';
  banner.textContent = message;
  banner.hidden = false;
  banner.dataset.kind = 'note';
  noteTimer = setTimeout(() => { banner.hidden = true; }, 6000);
}
export function clearError() {
  if (banner.dataset.kind === 'error') banner.hidden = true;
}
