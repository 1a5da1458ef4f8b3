// The preview page: one picture of the clip at the slider's frame, asked for from the server
// as the slider, the keys and the player move, and the script's state followed as it changes.
'use strict';

const $ = (id) => document.getElementById(id);
const view = Math.random().toString(36).slice(2, 10);

const el = {
  viewer: $('viewer'), stage: $('stage'), picture: $('picture'), grid: $('grid'),
  empty: $('empty'), problem: $('problem'), banner: $('banner'), slider: $('slider'),
  play: $('play'), zoom: $('zoom'), gridOn: $('grid-on'), withSound: $('with-sound'),
  fps: $('fps'), status: $('status'), audio: $('range-audio'), aFirst: $('a-first'),
  aLast: $('a-last'), save: $('save'), jumpTo: $('jump-to'), safe: $('safe'),
  safeOn: $('safe-on'), abOn: $('ab-on'), beside: $('picture-b'), abBeside: $('ab-beside'),
};
const ctx = el.picture.getContext('2d', { alpha: false });

const state = {
  clip: null,         // the clip of the latest run that made one
  error: null,        // the failure of the latest run, if it failed
  version: 0,
  frame: 0,           // the frame the slider is at
  server: null,       // the server's id: a new one (restarted) starts its versions again
  shown: null,        // {frame, version, format, parity} of the picture on the canvas
  seq: 0,             // sequence number of the last frame request
  still: null,        // the still-frame request in flight: {seq, frame, format, controller}
  wanted: null,       // {frame, format} to ask for when the request in flight is done
  dragging: false,
  fit: true,
  zoom: 1,            // when not fitting: picture pixels to screen pixels (1, 2, 4, 8)
  previous: null,     // the run before the clip's, when there is one: {version}
  showPrevious: false,
  frameError: null,   // a frame that could not be rendered: {frame, message}
  player: null,
  held: 0,            // the direction of an arrow key held down (auto-repeating), or 0
  pngAfter: null,     // the frame whose PNG is asked for once its quick JPEG is shown
};

// Quick JPEGs of the frames next to a held key's, asked for ahead: "version:frame" -> Blob.
const ahead = new Map();
const aheadView = view + 'a';
let aheadInFlight = 0;

// ---- numbers ----

function clamp(n) {
  if (!state.clip) return 0;
  return Math.max(0, Math.min(state.clip.frames - 1, n | 0));
}

function timeOf(n) {
  const c = state.clip;
  if (!c || !c.fps_num) return '–';
  const ms = Math.floor((n * c.fps_den * 1000) / c.fps_num);
  const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60;
  const s = Math.floor(ms / 1000) % 60, rest = ms % 1000;
  const two = (v) => String(v).padStart(2, '0');
  return (h ? h + ':' : '') + two(m) + ':' + two(s) + '.' + String(rest).padStart(3, '0');
}

function fps() {
  const c = state.clip;
  return c && c.fps_den ? c.fps_num / c.fps_den : 25;
}

// ---- the picture ----

// A/B: the pictures of the last run that made a clip instead of this one's, or beside them.
const showingPrevious = () => el.abOn.checked && !!state.previous;
const showingBeside = () => el.abBeside.checked && !!state.previous && !showingPrevious();

// The last run's picture of frame n beside this run's: the newest asked for wins.
let besideAsked = 0;
function drawBeside(n, format) {
  if (!showingBeside()) return;
  const asked = ++besideAsked;
  const v = state.previous.version;
  let res = null;
  fetch(`/frame/${n}.${format}?v=${v}&run=previous${quickSize(format)}`)
    .then((r) => { res = r; return r.ok ? r.blob() : null; })
    .then((blob) => (blob ? createImageBitmap(blob) : null))
    .then((bitmap) => {
      if (!bitmap) return;
      if (asked !== besideAsked) { bitmap.close(); return; }
      const b = el.beside;
      const { width, height } = frameSize(res, bitmap);
      if (b.width !== width || b.height !== height) {
        b.width = width;
        b.height = height;
      }
      b.getContext('2d').drawImage(bitmap, 0, 0, width, height);
      bitmap.close();
      b.dataset.frame = n;
      b.dataset.version = v;
      b.dataset.format = format;
    })
    .catch(() => {});
}

function frameUrl(n, format, extra) {
  const v = showingPrevious() ? `${state.previous.version}&run=previous`
    : (state.clip ? state.clip.version : 0);
  return `/frame/${n}.${format}?v=${v}&view=${view}${quickSize(format)}` + (extra || '');
}

// A quick JPEG is asked for no wider than the picture is shown (in screen pixels): as sharp
// on the screen, and made, sent and decoded in a fraction of the time of the whole frame.
function quickSize(format) {
  if (format !== 'jpg') return '';
  const w = Math.ceil(el.picture.getBoundingClientRect().width * (window.devicePixelRatio || 1));
  return w > 0 && state.shown ? `&w=${w}` : '';
}

// The frame's own size (which a quick JPEG may be smaller than) from an answer's headers.
function frameSize(res, bitmap) {
  return {
    width: Number(res.headers.get('X-Width')) || bitmap.width,
    height: Number(res.headers.get('X-Height')) || bitmap.height,
  };
}

// "77" is a frame; "83.4", "1:23.4", "00:01:23.400" and "83.4s" are times, of the frame shown
// then. Null for anything else.
function parseJump(text) {
  const t = text.trim();
  if (/^\d+$/.test(t)) return Number(t);
  const m = /^(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d*)?)s?$/.exec(t);
  if (!m || !state.clip || !state.clip.fps_num) return null;
  const ms = Math.round(((Number(m[1] || 0) * 60 + Number(m[2] || 0)) * 60 + Number(m[3])) * 1000);
  return Math.floor((ms * state.clip.fps_num) / (state.clip.fps_den * 1000));
}

function draw(bitmap, info) {
  const w = info.width || bitmap.width, h = info.height || bitmap.height;
  if (el.picture.width !== w || el.picture.height !== h) {
    el.picture.width = w;
    el.picture.height = h;
    layout();
  }
  ctx.drawImage(bitmap, 0, 0, w, h);
  bitmap.close();
  state.shown = info;
  state.frameError = null;
  const d = el.picture.dataset;
  d.frame = info.frame;
  d.version = info.version;
  d.format = info.format;
  // The numbers are the picture's: they do not run ahead of it while the slider moves.
  if (state.clip) $('f-number').textContent = `${info.frame} / ${state.clip.frames - 1}`;
  $('f-time').textContent = timeOf(info.frame);
  $('f-parity').textContent = info.parity === 'tff' ? 'TFF (top first)'
    : info.parity === 'bff' ? 'BFF (bottom first)' : 'Progressive';
  $('f-picture').textContent = `${info.format.toUpperCase()} in ${Math.round(info.ms)} ms`;
  const previous = state.clip && info.version !== state.clip.version;
  $('f-run').textContent = `${info.version}${previous ? ' (the last run: A/B)' : ''}`;
  if (!previous) drawBeside(info.frame, info.format);
  pixelAgain();
  el.empty.hidden = true;
  showPanels();
}

// Asks for the still picture of frame n; one request at a time, the latest wish next.
function requestStill(n, format) {
  const s = state.still;
  if (s) {
    if (s.frame === n && s.format === format) { state.wanted = null; return; }
    // The PNG of where the slider stopped goes at once, and a slow PNG of a frame left
    // behind is not worth waiting for; while the slider moves, the quick JPEG in flight still
    // shows something, and the newest position goes next.
    if (format === 'png' || s.format === 'png') {
      s.controller.abort();
      state.still = null;
    } else {
      state.wanted = { frame: n, format };
      return;
    }
  }
  state.wanted = null;
  const seq = ++state.seq;
  const controller = new AbortController();
  const request = { seq, frame: n, format, controller };
  const cached = format === 'jpg' && state.clip && !showingPrevious() &&
    ahead.get(`${state.clip.version}:${n}`);
  if (cached) {
    state.still = request;
    createImageBitmap(cached.blob).then((bitmap) => {
      if (seq < newestDrawnSeq) { bitmap.close(); return; }
      newestDrawnSeq = seq;
      draw(bitmap, { ...cached.info, ms: 0 });
    }).finally(() => afterStill(request));
    fetchAhead(n);
    return;
  }
  state.still = request;
  const t0 = performance.now();
  fetchPicture(n, format, `&seq=${seq}&floor=${seq}`, controller.signal)
    .then((got) => {
      if (got && got.bitmap) {
        if (seq < newestDrawnSeq) { got.bitmap.close(); return; }
        newestDrawnSeq = seq;
        got.info.ms = performance.now() - t0;
        draw(got.bitmap, got.info);
      } else if (got && got.error) {
        state.frameError = { frame: n, message: got.error };
        showPanels();
      }
    })
    .catch((e) => { if (e.name !== 'AbortError') setStatus('the server does not answer', true); })
    .finally(() => afterStill(request));
  if (format === 'jpg') fetchAhead(n);
}

// What comes after a still picture: the newest wish, else the PNG of a step's frame.
function afterStill(request) {
  if (state.still === request) state.still = null;
  if (state.player) return;
  const w = state.wanted;
  if (w) {
    state.wanted = null;
    requestStill(w.frame, w.format);
  } else if (state.pngAfter === request.frame && request.format === 'jpg' && !state.held &&
             !state.dragging && !state.still) {
    state.pngAfter = null;
    requestStill(request.frame, 'png');
  }
}
let newestDrawnSeq = 0;

// While a key is held, the next frames in its direction are asked for ahead, two at a time,
// under a view of their own so that the steps do not drop them.
function fetchAhead(n) {
  if (!state.held || !state.clip || showingPrevious()) return;
  const version = state.clip.version;
  for (let k = 1; k <= 3 && aheadInFlight < 2; ++k) {
    const m = clamp(n + k * state.held);
    const key = `${version}:${m}`;
    if (ahead.has(key) || m === n) continue;
    ahead.set(key, null);
    ++aheadInFlight;
    fetch(`/frame/${m}.jpg?v=${version}&view=${aheadView}${quickSize('jpg')}&seq=${++state.seq}`)
      .then(async (res) => {
        if (res.status !== 200) { ahead.delete(key); return; }
        const info = { frame: m, format: 'jpg', version: Number(res.headers.get('X-Version')),
          parity: res.headers.get('X-Parity'), width: Number(res.headers.get('X-Width')),
          height: Number(res.headers.get('X-Height')) };
        ahead.set(key, { blob: await res.blob(), info });
        while (ahead.size > 24) ahead.delete(ahead.keys().next().value);
      })
      .catch(() => ahead.delete(key))
      .finally(() => { --aheadInFlight; });
  }
}

// One picture: {bitmap, info}, {error} for a frame the script could not render, or null
// when the server dropped the request.
async function fetchPicture(n, format, extra, signal) {
  const res = await fetch(frameUrl(n, format, extra), { signal });
  if (res.status === 204) return null;
  if (!res.ok) {
    let message = `HTTP ${res.status}`;
    try { message = (await res.json()).error; } catch (e) { /* not JSON */ }
    return { error: message };
  }
  const blob = await res.blob();
  const bitmap = await createImageBitmap(blob);
  return {
    bitmap,
    info: {
      frame: n, format, ...frameSize(res, bitmap),
      version: Number(res.headers.get('X-Version')),
      parity: res.headers.get('X-Parity'),
      ms: Number(res.headers.get('X-Render-Ms')),
    },
  };
}

// Moves to frame n: the numbers at once, the picture as soon as it comes.
function go(n, format) {
  if (!state.clip) return;
  n = clamp(n);
  state.frame = n;
  el.slider.value = n;
  saveLink();
  format = format || (state.dragging ? 'jpg' : 'step');
  // A step shows the quick JPEG first (a large PNG takes several times as long to make),
  // then the PNG.
  state.pngAfter = format === 'step' ? n : null;
  if (!state.clip.video) {  // sound alone: the numbers and the sound, no picture to ask for
    $('f-number').textContent = `${n} / ${state.clip.frames - 1}`;
    $('f-time').textContent = timeOf(n);
  } else {
    requestStill(n, format === 'step' ? 'jpg' : format);
  }
  waveSoon();
}

// ---- layout: zoom and grid ----

function layout() {
  const w = el.picture.width, h = el.picture.height;
  if (!w || !h) return;
  const dpr = window.devicePixelRatio || 1;
  let scale = state.zoom / dpr;  // 100 %: one picture pixel on one screen pixel
  const beside = showingBeside(), gap = beside ? 8 : 0;
  if (state.fit) {
    const box = el.viewer.getBoundingClientRect();
    scale = Math.min((box.width - 16 - gap) / (w * (beside ? 2 : 1)), (box.height - 16) / h);
    if (!(scale > 0)) scale = 1;
  }
  const cw = w * scale, ch = h * scale;
  el.viewer.classList.toggle('fit', state.fit);
  el.beside.hidden = !beside;
  el.beside.style.left = cw + gap + 'px';
  el.beside.style.width = cw + 'px';
  el.beside.style.height = ch + 'px';
  el.beside.classList.toggle('pixelated', scale * dpr > 1);
  el.stage.style.width = (beside ? 2 * cw + gap : cw) + 'px';
  el.stage.style.height = ch + 'px';
  el.picture.style.width = cw + 'px';
  el.picture.style.height = ch + 'px';
  el.picture.classList.toggle('pixelated', scale * dpr > 1);
  el.zoom.textContent = state.fit ? `Fit (${Math.round(scale * dpr * 100)} %)` : `${state.zoom * 100} %`;
  drawGrid(scale);
  drawSafe(scale);
}

function drawGrid(scale) {
  const on = el.gridOn.checked;
  el.grid.hidden = !on;
  if (!on) return;
  const dpr = window.devicePixelRatio || 1;
  const w = el.picture.width, h = el.picture.height;
  const step = 4 * scale * dpr;  // screen pixels between lines
  const g = el.grid;
  g.width = Math.round(w * scale * dpr);
  g.height = Math.round(h * scale * dpr);
  g.style.width = w * scale + 'px';
  g.style.height = h * scale + 'px';
  const c = g.getContext('2d');
  c.clearRect(0, 0, g.width, g.height);
  if (step < 3) {
    setStatus('the 4-pixel grid shows when the picture is larger: zoom to 100 %');
    return;
  }
  // Every fourth line (16 pixels) a little brighter.
  for (let i = 0; i <= w / 4; ++i) {
    c.fillStyle = i % 4 === 0 ? 'rgba(255,255,255,0.45)' : 'rgba(255,255,255,0.2)';
    c.fillRect(Math.round(i * step), 0, 1, g.height);
  }
  for (let j = 0; j <= h / 4; ++j) {
    c.fillStyle = j % 4 === 0 ? 'rgba(255,255,255,0.45)' : 'rgba(255,255,255,0.2)';
    c.fillRect(0, Math.round(j * step), g.width, 1);
  }
}

// Action safe (93 %) and title safe (90 %) frames, centred, as EBU R 95 has them.
function drawSafe(scale) {
  const on = el.safeOn.checked;
  el.safe.hidden = !on;
  if (!on) return;
  const dpr = window.devicePixelRatio || 1;
  const w = el.picture.width * scale, h = el.picture.height * scale;
  const g = el.safe;
  g.width = Math.round(w * dpr);
  g.height = Math.round(h * dpr);
  g.style.width = w + 'px';
  g.style.height = h + 'px';
  const c = g.getContext('2d');
  c.clearRect(0, 0, g.width, g.height);
  c.lineWidth = Math.max(1, dpr);
  for (const [share, colour] of [[0.93, 'rgba(255,220,90,0.9)'], [0.90, 'rgba(90,200,255,0.9)']]) {
    const x = (g.width * (1 - share)) / 2, y = (g.height * (1 - share)) / 2;
    c.strokeStyle = colour;
    c.strokeRect(Math.round(x) + 0.5, Math.round(y) + 0.5, Math.round(g.width * share), Math.round(g.height * share));
  }
}

// Zoom by whole steps (100 to 800 %), keeping the picture's pixel under (cx, cy) where it is.
const zooms = [1, 2, 4, 8];
function zoomBy(d, cx, cy) {
  const w = el.picture.width;
  if (!w) return;
  const vb = el.viewer.getBoundingClientRect();
  const pb = el.picture.getBoundingClientRect();
  if (cx === undefined) { cx = vb.left + vb.width / 2; cy = vb.top + vb.height / 2; }
  const px = ((cx - pb.left) / pb.width) * w, py = ((cy - pb.top) / pb.height) * el.picture.height;
  const dpr = window.devicePixelRatio || 1;
  const now = state.fit ? pb.width * dpr / w : state.zoom;
  let next;
  if (d > 0) next = zooms.find((z) => z > now + 1e-6);
  else next = [...zooms].reverse().find((z) => z < now - 1e-6);
  if (!next) { if (d < 0 && !state.fit) { state.fit = true; layout(); } return; }
  state.fit = false;
  state.zoom = next;
  layout();
  const nb = el.picture.getBoundingClientRect();
  el.viewer.scrollLeft += nb.left + (px / w) * nb.width - cx;
  el.viewer.scrollTop += nb.top + (py / el.picture.height) * nb.height - cy;
}

// ---- the pixel under the cursor, read from the frame the server made ----

const pixel = { at: null, busy: false, again: false };
function pixelAgain() { if (pixel.at) askPixel(); }
function askPixel() {
  if (pixel.busy) { pixel.again = true; return; }
  const shown = state.shown;
  if (!shown || !pixel.at) return;
  pixel.busy = true;
  const { x, y } = pixel.at;
  const run = shown.version !== (state.clip && state.clip.version) ? '&run=previous' : '';
  fetch(`/frame/${shown.frame}.pixel?v=${shown.version}${run}&x=${x}&y=${y}`)
    .then((r) => (r.ok ? r.json() : null))
    .then((p) => {
      const d = $('f-pixel');
      if (!p) { d.textContent = '–'; return; }
      d.textContent = `${p.x}, ${p.y}  ` + p.values.map(([k, v]) => `${k} ${v}`).join(' ') + `  (${p.type})`;
      d.dataset.values = JSON.stringify(p);
    })
    .catch(() => {})
    .finally(() => {
      pixel.busy = false;
      if (pixel.again) { pixel.again = false; askPixel(); }
    });
}
el.picture.addEventListener('mousemove', (e) => {
  const b = el.picture.getBoundingClientRect();
  const x = Math.floor(((e.clientX - b.left) / b.width) * el.picture.width);
  const y = Math.floor(((e.clientY - b.top) / b.height) * el.picture.height);
  if (x < 0 || y < 0 || x >= el.picture.width || y >= el.picture.height) return;
  if (pixel.at && pixel.at.x === x && pixel.at.y === y) return;
  pixel.at = { x, y };
  askPixel();
});

// ---- bookmarks, kept per script in the browser ----

const bookmarkKey = () => `qv-bookmarks:${$('script').textContent}`;
function bookmarks() {
  try { return JSON.parse(localStorage.getItem(bookmarkKey()) || '[]'); } catch (e) { return []; }
}
function showBookmarks() {
  const list = $('bookmarks');
  list.textContent = '';
  const marks = bookmarks();
  for (const n of marks) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = `${n}  ${timeOf(n)}`;
    b.dataset.frame = n;
    b.onclick = () => step(n - state.frame);
    li.append(b);
    list.append(li);
  }
  $('no-bookmarks').hidden = marks.length > 0;
}
function toggleBookmark() {
  if (!state.clip) return;
  const marks = bookmarks();
  const at = marks.indexOf(state.frame);
  if (at >= 0) marks.splice(at, 1);
  else marks.push(state.frame);
  marks.sort((a, b) => a - b);
  try { localStorage.setItem(bookmarkKey(), JSON.stringify(marks)); } catch (e) { /* full */ }
  showBookmarks();
}

// ---- what is shown where: the picture, the script's error, a frame's error ----

function showPanels() {
  const failing = state.error && (!state.clip || state.error.version > state.clip.version);
  const p = el.problem;
  if (failing && !state.showPrevious) {
    $('problem-title').textContent = 'The script stopped';
    $('problem-message').textContent = state.error.message;
    const where = state.error.line > 0;
    $('problem-where').hidden = !where;
    $('problem-file').textContent = state.error.file || '';
    $('problem-line').textContent = state.error.line;
    $('problem-text').textContent = state.error.text;
    const chain = $('problem-imports');
    chain.textContent = '';
    for (const p of state.error.imported_from || []) {
      const li = document.createElement('li');
      const at = document.createElement('span');
      at.className = 'place';
      at.textContent = `${p.file}:${p.line}`;
      const code = document.createElement('code');
      code.textContent = p.text;
      li.append('imported at ', at, ' ', code);
      chain.append(li);
    }
    chain.hidden = !chain.childElementCount;
    $('show-previous').hidden = !state.shown;
    p.hidden = false;
  } else if (state.frameError && !failing) {
    $('problem-title').textContent = `Frame ${state.frameError.frame} could not be made`;
    $('problem-message').textContent = state.frameError.message;
    $('problem-where').hidden = true;
    $('problem-imports').hidden = true;
    $('show-previous').hidden = !state.shown;
    p.hidden = state.showPrevious;
  } else {
    p.hidden = true;
  }
  const covered = !p.hidden;
  // How long the picture took says nothing while an error stands in for it.
  if (failing || state.frameError) $('f-picture').textContent = '–';
  el.stage.style.visibility = covered ? 'hidden' : 'visible';
  el.banner.hidden = !(failing && state.showPrevious);
  const soundAlone = !!state.clip && !state.clip.video;
  el.empty.textContent = soundAlone ? 'The clip has no video: its sound is below.'
    : 'Waiting for the first picture…';
  el.picture.hidden = soundAlone;
  if (covered) el.empty.hidden = true;
  else el.empty.hidden = !!state.shown && !soundAlone;
}

// ---- the script's state ----

function setStatus(text, bad) {
  el.status.textContent = text;
  el.status.classList.toggle('bad', !!bad);
}

function applyState(s) {
  const oldClip = state.clip;
  state.version = s.version;
  state.error = s.error;
  $('script').textContent = s.script;
  document.title = `${s.script} · Quadrivista preview`;
  const newServer = state.server !== null && state.server !== s.server;
  state.server = s.server;
  const clipChanged = s.clip && (!oldClip || newServer || oldClip.version !== s.clip.version);
  state.clip = s.clip;
  const previousChanged = (state.previous && state.previous.version) !== (s.previous && s.previous.version);
  state.previous = s.previous;
  if (previousChanged && el.abBeside.checked) layout();
  if (newServer) ahead.clear();
  if (!oldClip) showBookmarks();
  if (clipChanged) {
    const c = s.clip;
    el.slider.max = c.frames - 1;
    el.jumpTo.max = c.frames - 1;
    el.aFirst.max = el.aLast.max = c.frames - 1;
    if (!oldClip) el.aLast.value = c.frames - 1;
    el.aFirst.value = Math.min(Number(el.aFirst.value), c.frames - 1);
    el.aLast.value = Math.min(Number(el.aLast.value), c.frames - 1);
    const info = $('info');
    info.textContent = '';
    for (const line of c.info.trim().split('\n')) {
      const at = line.indexOf(': ');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = line.slice(0, at).replace('_', ' ');
      dd.textContent = line.slice(at + 2);
      info.append(dt, dd);
    }
    el.play.disabled = !c.video;
    $('no-sound').hidden = c.audio;
    el.audio.hidden = !c.audio;
    for (const r of document.querySelectorAll('#sound-panel .range')) r.hidden = !c.audio;
    updateAudioRange();
    state.frameError = null;
    state.showPrevious = false;
    if (state.player) stopPlaying();
    go(state.frame, 'png');  // the same frame, of the script as it is now
  } else if (previousChanged && el.abOn.checked) {
    go(state.frame, 'png');
  }
  const failing = s.error && (!s.clip || s.error.version > s.clip.version);
  if (failing) {
    state.showPrevious = false;
    setStatus(s.error.line ? `error in ${s.error.file}, line ${s.error.line}` : 'error', true);
  } else if (s.clip) {
    setStatus((s.clip.video ? `${s.clip.width}×${s.clip.height}, ${s.clip.frames} frames`
      : `sound alone, ${timeOf(s.clip.frames)}`) + `, run ${s.clip.version}` +
      (new Date()).toTimeString().slice(0, 8).replace(/^/, ' at '));
  }
  showPanels();
}

async function follow() {
  for (;;) {
    try {
      const since = state.server ? `&server=${state.server}` : '';
      const res = await fetch(`/api/state?after=${state.version}${since}`);
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const s = await res.json();
      if (s.version !== state.version || s.server !== state.server || !state.clip) applyState(s);
    } catch (e) {
      // The server stopped: ask again soon, so that a new one is picked up at once.
      setStatus('the server does not answer', true);
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

// ---- sound ----

// The samples of a WAVE file as numbers from -1 to 1, channel by channel interleaved:
// {channels, rate, samples: Float32Array}, or null for what is not one.
function parseWave(buffer) {
  const d = new DataView(buffer);
  if (d.byteLength < 12 || d.getUint32(0) !== 0x52494646 || d.getUint32(8) !== 0x57415645) return null;
  let format = 0, channels = 0, rate = 0, bits = 0;
  for (let at = 12; at + 8 <= d.byteLength;) {
    const id = d.getUint32(at), size = d.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 0x666d7420 && size >= 16) {  // 'fmt '
      format = d.getUint16(body, true);
      channels = d.getUint16(body + 2, true);
      rate = d.getUint32(body + 4, true);
      bits = d.getUint16(body + 14, true);
      if (format === 0xfffe && size >= 26) format = d.getUint16(body + 24, true);
    } else if (id === 0x64617461) {  // 'data'
      const bytes = bits / 8;
      if (!channels || !bytes) return null;
      const count = Math.floor(Math.min(size, d.byteLength - body) / bytes);
      const out = new Float32Array(count);
      for (let i = 0, p = body; i < count; ++i, p += bytes) {
        let v;
        if (format === 3) v = bits === 64 ? d.getFloat64(p, true) : d.getFloat32(p, true);
        else if (bits === 8) v = (d.getUint8(p) - 128) / 128;
        else if (bits === 16) v = d.getInt16(p, true) / 32768;
        else if (bits === 24) v = ((d.getInt8(p + 2) << 16) | (d.getUint8(p + 1) << 8) | d.getUint8(p)) / 8388608;
        else v = d.getInt32(p, true) / 2147483648;
        out[i] = v;
      }
      return { channels, rate, samples: out };
    }
    at = body + size + (size & 1);
  }
  return null;
}

// The sound of the second before and after the frame, drawn as its peaks, the frame marked.
const wave = { timer: 0, controller: null };
function waveSoon() {
  clearTimeout(wave.timer);
  wave.timer = setTimeout(drawWave, state.player ? 1000 : 150);
}
async function drawWave() {
  const c = state.clip;
  const canvas = $('wave');
  if (!c || !c.audio) { canvas.hidden = true; return; }
  canvas.hidden = false;
  const around = Math.max(1, Math.round(fps()));
  const n = state.frame;
  const first = Math.max(0, n - around), last = Math.min(c.frames - 1, n + around);
  if (wave.controller) wave.controller.abort();
  const controller = new AbortController();
  wave.controller = controller;
  let sound;
  try {
    const res = await fetch(`/audio.wav?v=${c.version}&first=${first}&last=${last}`, { signal: controller.signal });
    if (!res.ok) return;
    sound = parseWave(await res.arrayBuffer());
  } catch (e) { return; }
  if (!sound || controller.signal.aborted) return;
  const dpr = window.devicePixelRatio || 1;
  const w = Math.round(canvas.clientWidth * dpr), h = Math.round(canvas.clientHeight * dpr);
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  const frames = last - first + 1;
  const count = sound.samples.length / sound.channels;
  g.fillStyle = 'rgba(90,169,255,0.85)';
  for (let x = 0; x < w; ++x) {
    const from = Math.floor((x * count) / w), to = Math.max(from + 1, Math.floor(((x + 1) * count) / w));
    let lo = 0, hi = 0;
    for (let i = from * sound.channels; i < to * sound.channels && i < sound.samples.length; ++i) {
      const v = sound.samples[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const y0 = Math.round(((1 - hi) * h) / 2), y1 = Math.round(((1 - lo) * h) / 2);
    g.fillRect(x, y0, 1, Math.max(1, y1 - y0));
  }
  // The frame's own stretch of sound.
  g.fillStyle = 'rgba(255,255,255,0.25)';
  g.fillRect(Math.floor(((n - first) * w) / frames), 0, Math.max(1, Math.round(w / frames)), h);
  canvas.dataset.first = first;
  canvas.dataset.last = last;
  canvas.dataset.samples = count;
}

function updateAudioRange() {
  if (!state.clip || !state.clip.audio) return;
  const first = clamp(Number(el.aFirst.value));
  const last = Math.max(first, clamp(Number(el.aLast.value)));
  el.audio.src = `/audio.wav?v=${state.clip.version}&first=${first}&last=${last}`;
  saveLink();
}

// The link to keep what is shown: the frame as --png writes it (whatever the page asks for
// meanwhile), or for a clip of sound alone its sound from the In to the Out mark.
function saveLink() {
  if (!state.clip) return;
  const sound = !state.clip.video;
  el.save.textContent = sound ? 'WAV' : 'PNG';
  el.save.title = sound ? 'The sound from In to Out as WAVE' : 'This frame as PNG';
  el.save.href = sound ? el.audio.getAttribute('src')
    : `/frame/${state.frame}.png?v=${state.clip.version}`;
}

// ---- playing ----

// Plays from the slider's frame at the clip's rate: up to `ahead` frames asked for at once,
// each shown when its time comes; a frame that comes too late is dropped for a later one.
function startPlaying() {
  if (!state.clip || !state.clip.video || state.player) return;
  if (state.still) { state.still.controller.abort(); state.still = null; }
  state.wanted = null;
  let start = state.frame;
  if (start >= state.clip.frames - 1) start = 0;
  const p = {
    start, t0: performance.now(), next: start, pending: new Map(), shown: 0, dropped: 0,
    rateT0: performance.now(), rateShown: 0, audio: null, raf: 0, latency: 60,
  };
  state.player = p;
  el.play.textContent = '❚❚ Pause';
  if (el.withSound.checked && state.clip.audio) {
    const a = new Audio(`/audio.wav?v=${state.clip.version}&first=${start}&last=${state.clip.frames - 1}`);
    p.audio = a;
    a.play().catch(() => { p.audio = null; p.t0 = performance.now(); });
  }
  p.raf = requestAnimationFrame(tick);
}

function clockFrame(p) {
  if (p.audio && !p.audio.paused && p.audio.currentTime > 0) {
    return p.start + Math.floor(p.audio.currentTime * fps());
  }
  if (p.audio) p.t0 = performance.now() - 0;  // the sound has not started: hold the clock
  return p.start + Math.floor(((performance.now() - p.t0) / 1000) * fps());
}

function tick() {
  const p = state.player;
  if (!p) return;
  const last = state.clip.frames - 1;
  const target = Math.min(clockFrame(p), last);
  // The newest picture that is due.
  let best = null;
  for (const [n, r] of p.pending) if (r.got && n <= target && (!best || n > best)) best = n;
  if (best !== null) {
    const r = p.pending.get(best);
    if (r.got.error) {
      state.frameError = { frame: best, message: r.got.error };
      stopPlaying();
      showPanels();
      return;
    }
    if (r.got.bitmap) {
      r.got.info.ms = r.ms;
      draw(r.got.bitmap, r.got.info);
      state.frame = best;
      el.slider.value = best;
      $('f-number').textContent = `${best} / ${last}`;
      $('f-time').textContent = timeOf(best);
      p.shown++;
      p.rateShown++;
    }
    for (const [n, q] of p.pending) {
      if (n <= best) {
        if (n < best) {
          p.dropped++;
          if (q.got && q.got.bitmap) q.got.bitmap.close();
          else q.controller.abort();
        }
        p.pending.delete(n);
      }
    }
  }
  // Keep a few frames asked for ahead, each one that can come in time: a picture takes
  // about p.latency to come, and `ahead` come in that time, so the player asks for the frame
  // due when it will be there, and for every stride-th frame when they cannot all come.
  const ahead = 4;
  const lead = Math.ceil((p.latency * fps()) / 1000);
  const stride = Math.max(1, Math.round(lead / ahead));
  if (p.next < target) p.next = target + lead;  // late: skip to what can still come in time
  while (p.pending.size < ahead && p.next <= last) {
    const n = p.next;
    p.next += stride;
    const seq = ++state.seq;
    const controller = new AbortController();
    const r = { seq, controller, got: null, ms: 0 };
    p.pending.set(n, r);
    const t0 = performance.now();
    let floor = seq;
    for (const q of p.pending.values()) floor = Math.min(floor, q.seq);
    fetchPicture(n, 'jpg', `&seq=${seq}&floor=${floor}`, controller.signal)
      .then((got) => {
        r.got = got || { dropped: true };
        r.ms = performance.now() - t0;
        p.latency = 0.8 * p.latency + 0.2 * r.ms;
      })
      .catch(() => { p.pending.delete(n); });
  }
  const now = performance.now();
  if (now - p.rateT0 > 1000) {
    el.fps.textContent = `${(p.rateShown * 1000 / (now - p.rateT0)).toFixed(1)} fps`;
    el.fps.dataset.fps = (p.rateShown * 1000 / (now - p.rateT0)).toFixed(2);
    el.fps.dataset.dropped = p.dropped;
    el.fps.dataset.latency = p.latency.toFixed(0);
    p.rateT0 = now;
    p.rateShown = 0;
  }
  if (target >= last && p.pending.size === 0) { stopPlaying(); return; }
  p.raf = requestAnimationFrame(tick);
}

function stopPlaying() {
  const p = state.player;
  if (!p) return;
  cancelAnimationFrame(p.raf);
  for (const r of p.pending.values()) {
    if (r.got && r.got.bitmap) r.got.bitmap.close();
    else r.controller.abort();
  }
  if (p.audio) { p.audio.pause(); p.audio.removeAttribute('src'); p.audio.load(); }
  state.player = null;
  el.play.textContent = '▶ Play';
  el.fps.textContent = '';
  go(state.frame, 'png');
}

// ---- controls ----

function step(d) { if (state.player) stopPlaying(); go(state.frame + d); }

$('back1').onclick = () => step(-1);
$('fwd1').onclick = () => step(1);
$('back10').onclick = () => step(-10);
$('fwd10').onclick = () => step(10);
$('to-first').onclick = () => step(-Infinity);
$('to-last').onclick = () => { if (state.player) stopPlaying(); if (state.clip) go(state.clip.frames - 1); };
el.play.onclick = () => (state.player ? stopPlaying() : startPlaying());
$('jump').onsubmit = (e) => {
  e.preventDefault();
  if (el.jumpTo.value === '') return;
  const n = parseJump(el.jumpTo.value);
  if (n === null) { setStatus(`'${el.jumpTo.value}' is neither a frame number nor a time`, true); return; }
  step(n - state.frame);
};
el.slider.addEventListener('input', () => {
  if (state.player) stopPlaying();
  state.dragging = true;
  go(Number(el.slider.value), 'jpg');
});
el.slider.addEventListener('change', () => {
  state.dragging = false;
  go(Number(el.slider.value), 'png');
});
el.zoom.onclick = () => { state.fit = !state.fit; state.zoom = 1; layout(); };
el.gridOn.onchange = () => layout();
el.safeOn.onchange = () => layout();
el.abBeside.onchange = () => {
  if (el.abBeside.checked && !state.previous) setStatus('there is no earlier run that made a clip yet');
  layout();
  if (state.shown) drawBeside(state.shown.frame, 'png');
};
el.abOn.onchange = () => {
  if (el.abOn.checked && !state.previous) setStatus('there is no earlier run that made a clip yet');
  go(state.frame, 'png');
};
el.viewer.addEventListener('wheel', (e) => {
  if (!el.picture.width) return;
  e.preventDefault();
  zoomBy(e.deltaY < 0 ? 1 : -1, e.clientX, e.clientY);
}, { passive: false });
// Panning: the picture dragged with the mouse when it is larger than its place.
let pan = null;
el.viewer.addEventListener('mousedown', (e) => {
  if (state.fit || e.button !== 0 || e.target.closest('button, .problem, .banner')) return;
  pan = { x: e.clientX, y: e.clientY, left: el.viewer.scrollLeft, top: el.viewer.scrollTop };
  el.viewer.classList.add('panning');
  e.preventDefault();
});
window.addEventListener('mousemove', (e) => {
  if (!pan) return;
  el.viewer.scrollLeft = pan.left - (e.clientX - pan.x);
  el.viewer.scrollTop = pan.top - (e.clientY - pan.y);
});
window.addEventListener('mouseup', () => { pan = null; el.viewer.classList.remove('panning'); });
$('show-previous').onclick = () => { state.showPrevious = true; showPanels(); };
$('show-error').onclick = () => { state.showPrevious = false; showPanels(); };
$('reload').onclick = async () => {
  const res = await fetch('/api/reload', { method: 'POST' });
  if (res.ok) applyState(await res.json());
};
$('mark-in').onclick = () => { el.aFirst.value = state.frame; updateAudioRange(); };
$('mark-out').onclick = () => { el.aLast.value = state.frame; updateAudioRange(); };
el.aFirst.onchange = el.aLast.onchange = updateAudioRange;
window.addEventListener('resize', layout);

// A held key steps with quick JPEGs, the frames ahead asked for; let go, the PNG comes.
function keyStep(e, d) {
  if (state.player) stopPlaying();
  if (e.repeat) {
    state.held = Math.sign(d);
    go(state.frame + d, 'jpg');
  } else {
    go(state.frame + d);
  }
}
const steppingKeys = new Set(['ArrowRight', 'ArrowLeft', 'PageDown', 'PageUp']);
document.addEventListener('keyup', (e) => {
  if (!steppingKeys.has(e.key) || !state.held) return;
  state.held = 0;
  go(state.frame, 'png');
});

document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement && e.target.type !== 'range' && e.target.type !== 'checkbox') return;
  const k = e.key;
  let handled = true;
  if (k === 'ArrowRight') keyStep(e, e.shiftKey ? 10 : 1);
  else if (k === 'ArrowLeft') keyStep(e, e.shiftKey ? -10 : -1);
  else if (k === 'PageDown') keyStep(e, 10);
  else if (k === 'PageUp') keyStep(e, -10);
  else if (k === 'Home') step(-Infinity);
  else if (k === 'End') $('to-last').onclick();
  else if (k === ' ') el.play.onclick();
  else if (k === 'z' || k === 'Z') el.zoom.onclick();
  else if (k === 'g' || k === 'G') { el.gridOn.checked = !el.gridOn.checked; layout(); }
  else if (k === 's' || k === 'S') { el.safeOn.checked = !el.safeOn.checked; layout(); }
  else if (k === 'b' || k === 'B') toggleBookmark();
  else if (k === 'a' || k === 'A') { el.abOn.checked = !el.abOn.checked; el.abOn.onchange(); }
  else if (k === '+' || k === '=') zoomBy(1, lastMouse.x, lastMouse.y);
  else if (k === '-') zoomBy(-1, lastMouse.x, lastMouse.y);
  else if (k === 'r' || k === 'R') $('reload').onclick();
  else if (k === 'i' || k === 'I') $('mark-in').onclick();
  else if (k === 'o' || k === 'O') $('mark-out').onclick();
  else handled = false;
  if (handled) e.preventDefault();
});

// Where the mouse is, for the zoom keys: over the picture, they zoom at it.
const lastMouse = { x: undefined, y: undefined };
el.viewer.addEventListener('mousemove', (e) => { lastMouse.x = e.clientX; lastMouse.y = e.clientY; });
el.viewer.addEventListener('mouseleave', () => { lastMouse.x = lastMouse.y = undefined; });

follow();
