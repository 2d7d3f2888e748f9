// A headless Chromium RTCPeerConnection driven line by line: the real peer of the WebRTC tests.
//
//   node chromium_peer.mjs [--timeout SECONDS]
// The run ends at the latest SECONDS (default 30) after "ready", whatever happens; starting the
// browser before that may take up to a minute on a busy machine.
//
// Commands arrive on standard input, one JSON object a line, and run in order:
//   {"cmd":"configure","iceServers":[...],"iceTransportPolicy":"all"}  before anything else, optional
//   {"cmd":"getUserMedia","audio":true,"video":false}  fake devices; the tracks are added to the connection
//   {"cmd":"createDataChannel","label":"input","options":{}}
//   {"cmd":"offer","sdp":"..."}      sets the remote offer, answers it -> {"event":"answer","sdp":...}
//   {"cmd":"createOffer"}            -> {"event":"offer","sdp":...}
//   {"cmd":"answer","sdp":"..."}     sets the remote answer -> {"event":"answerSet"}
//   {"cmd":"candidate","candidate":{"candidate":..,"sdpMid":..,"sdpMLineIndex":..}}  (null: end of candidates)
//   {"cmd":"send","label":"input","text":"..."}  or "base64" for binary
//   {"cmd":"stats"}                  -> {"event":"stats","report":[...every entry...]}
//   {"cmd":"restartIce"}
//   {"cmd":"picture"}                -> {"event":"picture","width":..,"height":..,"png":base64}: the
//                                       video element's current picture (width 0: none decoded yet)
//   {"cmd":"close"}                  closes the connection and ends the run
// Events leave on standard output, one JSON object a line:
//   {"event":"ready"}, {"event":"candidate","candidate":{...}|null},
//   {"event":"signalingState"|"iceGatheringState"|"iceConnectionState"|"connectionState","state":..},
//   {"event":"dataChannel","label":..}, {"event":"channelOpen","label":..},
//   {"event":"channelClose","label":..}, {"event":"message","label":..,"text":..|"base64":..},
//   {"event":"track","kind":..,"id":..,"mid":..,"streams":[..]} (the track plays into a page element), {"event":"error","cmd":..,"message":..},
//   {"event":"timeout"}, {"event":"closed"}
// Chromium is tools/test-peers' (Debian's /usr/bin/chromium, a new empty profile), on a page of a
// made-up https origin served by the driver itself (getUserMedia wants a secure context); nothing
// leaves the machine. Run it inside the test's network namespace: its candidates are that
// namespace's.
import readline from 'node:readline';
import { launchChromium } from '../../tools/test-peers/chromium.mjs';

const timeoutArg = process.argv.indexOf('--timeout');
const timeoutSeconds = timeoutArg > 0 ? Number(process.argv[timeoutArg + 1]) : 30;

const kLaunchSeconds = 60;
const emit = (event) => process.stdout.write(JSON.stringify(event) + '\n');

let browser;
let finished = false;
async function finish(code) {
  if (finished) return;
  finished = true;
  if (browser) await browser.close();
  process.exit(code);
}
const expire = () => {
  emit({ event: 'timeout' });
  finish(2);
};
let deadline = setTimeout(expire, kLaunchSeconds * 1000);

// The page's side: one RTCPeerConnection and what the commands do to it.
function pageSetup() {
  const state = { pc: null, config: {}, channels: new Map(), barcodes: false };
  // The frame barcode: 40 cells of 16 x 16 px along the picture's top-left, white = 1: the
  // content frame's 32 bits, most significant first, then the sum of its four bytes mod 256.
  const kCells = 40;
  const kCell = 16;
  const checkBits = (n) => ((n >>> 24) + ((n >>> 16) & 255) + ((n >>> 8) & 255) + (n & 255)) & 255;
  const drawBarcode = (ctx, n) => {
    for (let i = 0; i < kCells; ++i) {
      const bit = i < 32 ? (n >>> (31 - i)) & 1 : (checkBits(n) >>> (39 - i)) & 1;
      ctx.fillStyle = bit ? '#fff' : '#000';
      ctx.fillRect(i * kCell, 0, kCell, kCell);
    }
  };
  // A colour of hue, saturation and value as the simulated desktop makes its bars'.
  const hsv = (hue, saturation, value) => {
    const c = value * saturation;
    const h = (hue % 360) / 60;
    const x = c * (1 - Math.abs((h % 2) - 1));
    const [r, g, b] =
      h < 1 ? [c, x, 0] : h < 2 ? [x, c, 0] : h < 3 ? [0, c, x] : h < 4 ? [0, x, c] : h < 5 ? [x, 0, c] : [c, 0, x];
    const byte = (v) => Math.round((v + value - c) * 255);
    return `rgb(${byte(r)}, ${byte(g)}, ${byte(b)})`;
  };
  const kBarsHue = 201;
  const kCaptionHeight = 31;
  const paintBars = (ctx, width, height, frame) => {
    const barWidth = Math.max(1, Math.ceil(width / 8));
    const period = barWidth * 8;
    const shift = (frame * 4) % period;
    for (let i = 0; i < 8; ++i) {
      ctx.fillStyle = hsv(kBarsHue, 0.9 - 0.08 * i, 0.4 + 0.07 * i);
      const x = (shift + i * barWidth) % period;
      ctx.fillRect(x, kCaptionHeight, barWidth, height - kCaptionHeight);
      ctx.fillRect(x - period, kCaptionHeight, barWidth, height - kCaptionHeight);
    }
    ctx.fillStyle = hsv(kBarsHue, 0.55, 0.3);
    ctx.fillRect(0, 0, width, kCaptionHeight);
  };
  let barcodeCanvas = null;
  // The number a picture's barcode holds, or null when it cannot be read (a cell's middle 8 x 8
  // pixels decide its bit).
  const readBarcode = (source, sentWidth) => {
    // A picture the sender made smaller holds the barcode scaled alike.
    const scale = sentWidth && source.videoWidth ? source.videoWidth / sentWidth : 1;
    if (!barcodeCanvas) {
      barcodeCanvas = document.createElement('canvas');
      barcodeCanvas.width = kCells * kCell;
      barcodeCanvas.height = kCell;
    }
    const ctx = barcodeCanvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(source, 0, 0, kCells * kCell * scale, kCell * scale, 0, 0, kCells * kCell, kCell);
    const pixels = ctx.getImageData(0, 0, kCells * kCell, kCell).data;
    let number = 0;
    let check = 0;
    for (let i = 0; i < kCells; ++i) {
      let sum = 0;
      for (let y = 4; y < 12; ++y)
        for (let x = i * kCell + 4; x < i * kCell + 12; ++x) {
          const at = (y * kCells * kCell + x) * 4;
          sum += (pixels[at] + pixels[at + 1] + pixels[at + 2]) / 3;
        }
      const bit = sum >= 128 * 64 ? 1 : 0;
      if (i < 32) number = ((number << 1) | bit) >>> 0;
      else check = (check << 1) | bit;
    }
    // An all-black picture would read as frame 0: frame 0 is never taken.
    return number !== 0 && checkBits(number) === check ? number : null;
  };
  // Each event carries the page's time of it (`at`, milliseconds since the epoch), so that a reader
  // that takes events late still knows when they happened.
  const send = (e) => window.kestrovanEmit({ ...e, at: performance.timeOrigin + performance.now() });
  const toBase64 = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)));
  const wire = (ch) => {
    state.channels.set(ch.label, ch);
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => send({ event: 'channelOpen', label: ch.label });
    ch.onclose = () => send({ event: 'channelClose', label: ch.label });
    ch.onmessage = (m) =>
      send(
        typeof m.data === 'string'
          ? { event: 'message', label: ch.label, text: m.data }
          : { event: 'message', label: ch.label, base64: toBase64(m.data) },
      );
  };
  const pc = () => {
    if (state.pc) return state.pc;
    const p = new RTCPeerConnection(state.config);
    p.onicecandidate = (e) =>
      send({ event: 'candidate', candidate: e.candidate ? e.candidate.toJSON() : null });
    for (const name of ['signalingState', 'iceGatheringState', 'iceConnectionState', 'connectionState'])
      p.addEventListener(name.toLowerCase() + 'change', () => send({ event: name, state: p[name] }));
    p.ondatachannel = (e) => {
      send({ event: 'dataChannel', label: e.channel.label });
      wire(e.channel);
    };
    p.ontrack = (e) => {
      // Each track plays into an element of its own, muted (autoplay needs no gesture then).
      const element = document.createElement(e.track.kind === 'video' ? 'video' : 'audio');
      element.muted = true;
      element.autoplay = true;
      element.srcObject = new MediaStream([e.track]);
      document.body.appendChild(element);
      element.play().catch(() => {});
      // The first picture the element shows: `videoFrame`, with its size.
      if (e.track.kind === 'video' && element.requestVideoFrameCallback) {
        element.requestVideoFrameCallback((now, meta) =>
          send({ event: 'videoFrame', id: e.track.id, width: meta.width, height: meta.height }),
        );
        // With readBarcodes on: each picture shown, its barcode (null when it does not read), its
        // size, when it was shown and the element's count of pictures presented.
        const each = (now, meta) => {
          if (state.barcodes) {
            const frame = readBarcode(element, state.barcodeWidth);
            send({
              event: 'barcode',
              frame,
              shown: performance.timeOrigin + now,
              presented: meta.presentedFrames,
              width: meta.width,
              height: meta.height,
            });
          }
          element.requestVideoFrameCallback(each);
        };
        element.requestVideoFrameCallback(each);
      }
      send({
        event: 'track',
        kind: e.track.kind,
        id: e.track.id,
        mid: e.transceiver.mid,
        streams: e.streams.map((s) => s.id),
      });
    };
    state.pc = p;
    return p;
  };
  window.kestrovanRun = async (c) => {
    switch (c.cmd) {
      case 'configure':
        state.config = { iceServers: c.iceServers ?? [], iceTransportPolicy: c.iceTransportPolicy ?? 'all' };
        return;
      case 'getUserMedia': {
        const stream = await navigator.mediaDevices.getUserMedia({ audio: !!c.audio, video: !!c.video });
        for (const t of stream.getTracks()) pc().addTrack(t, stream);
        return { event: 'media', tracks: stream.getTracks().map((t) => ({ kind: t.kind, id: t.id })) };
      }
      case 'readBarcodes':
        state.barcodes = !!c.on;
        state.barcodeWidth = c.width ?? 0;
        return;
      case 'barcodeCanvas': {
        // A picture of the given size painting the frame barcode of its content frame,
        // floor(time since it opened x fps), sent as the video track: each new frame is written
        // to a track generator as it is painted (a canvas capture follows only the page's
        // rendering, which a headless page does not run). Behind the barcode one flat colour that
        // changes every frame, or with scene 'bars' what the simulated desktop paints in a
        // pattern window: a caption band and eight bars scrolling 4 px to the right a frame.
        const canvas = new OffscreenCanvas(c.width, c.height);
        const ctx = canvas.getContext('2d');
        const opened = performance.timeOrigin + performance.now();
        const generator = new MediaStreamTrackGenerator({ kind: 'video' });
        const writer = generator.writable.getWriter();
        let shown = -1;
        const paint = () => {
          const now = performance.timeOrigin + performance.now();
          const frame = Math.floor(((now - opened) * c.fps) / 1000);
          if (frame === shown) return;
          shown = frame;
          if (c.scene === 'bars') paintBars(ctx, c.width, c.height, frame);
          else {
            ctx.fillStyle = `hsl(${(frame * 4) % 360} 60% 40%)`;
            ctx.fillRect(0, 0, c.width, c.height);
          }
          drawBarcode(ctx, frame);
          const picture = new VideoFrame(canvas, { timestamp: Math.round((now - opened) * 1000) });
          writer.write(picture).catch(() => {});
        };
        paint();
        state.painter = setInterval(paint, 4);
        const stream = new MediaStream([generator]);
        // The picture keeps its size, as the streamer's does: frames drop before it shrinks.
        generator.contentHint = 'detail';
        const sender = pc().addTrack(generator, stream);
        const parameters = sender.getParameters();
        parameters.degradationPreference = 'maintain-resolution';
        sender.setParameters(parameters).catch(() => {});
        return { event: 'barcodeCanvas', opened };
      }
      case 'createDataChannel':
        wire(pc().createDataChannel(c.label, c.options ?? {}));
        return;
      case 'offer': {
        await pc().setRemoteDescription({ type: 'offer', sdp: c.sdp });
        await pc().setLocalDescription(await pc().createAnswer());
        return { event: 'answer', sdp: pc().localDescription.sdp };
      }
      case 'createOffer':
        await pc().setLocalDescription(await pc().createOffer());
        return { event: 'offer', sdp: pc().localDescription.sdp };
      case 'answer':
        await pc().setRemoteDescription({ type: 'answer', sdp: c.sdp });
        return { event: 'answerSet' };
      case 'candidate':
        await pc().addIceCandidate(c.candidate ?? null);
        return;
      case 'send': {
        const ch = state.channels.get(c.label);
        if (!ch) throw new Error(`no data channel ${c.label}`);
        if (c.text !== undefined) ch.send(c.text);
        else ch.send(Uint8Array.from(atob(c.base64), (x) => x.charCodeAt(0)));
        return;
      }
      case 'stats': {
        const report = [];
        (await pc().getStats()).forEach((v) => report.push(v));
        return { event: 'stats', report };
      }
      case 'restartIce':
        pc().restartIce();
        return;
      case 'picture': {
        const video = document.querySelector('video');
        if (!video || !video.videoWidth) return { event: 'picture', width: 0, height: 0 };
        const canvas = document.createElement('canvas');
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        canvas.getContext('2d').drawImage(video, 0, 0);
        const url = canvas.toDataURL('image/png');
        return { event: 'picture', width: canvas.width, height: canvas.height, png: url.slice(url.indexOf(',') + 1) };
      }
      case 'close':
        if (state.painter) clearInterval(state.painter);
        state.painter = null;
        if (state.pc) state.pc.close();
        return;
      default:
        throw new Error(`unknown command ${c.cmd}`);
    }
  };
}

try {
  browser = await launchChromium();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.route('https://peer.kestrovan.test/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>peer</title>' }),
  );
  await page.goto('https://peer.kestrovan.test/');
  await page.exposeFunction('kestrovanEmit', (e) => emit(e));
  await page.evaluate(pageSetup);
  clearTimeout(deadline);
  deadline = setTimeout(expire, timeoutSeconds * 1000);
  emit({ event: 'ready' });

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let command;
    try {
      command = JSON.parse(line);
    } catch (e) {
      emit({ event: 'error', cmd: null, message: `not JSON: ${e.message}` });
      continue;
    }
    try {
      const reply = await page.evaluate((c) => window.kestrovanRun(c), command);
      if (reply) emit(reply);
    } catch (e) {
      emit({ event: 'error', cmd: command.cmd, message: String(e && e.message ? e.message : e) });
    }
    if (command.cmd === 'close') break;
  }
  clearTimeout(deadline);
  emit({ event: 'closed' });
  await finish(0);
} catch (e) {
  emit({ event: 'error', cmd: null, message: String(e && e.message ? e.message : e) });
  await finish(1);
}
