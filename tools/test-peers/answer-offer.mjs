// Hands an SDP offer to headless Chromium's RTCPeerConnection and prints its answer.
//   node answer-offer.mjs OFFER_FILE
// Prints one JSON line: {"answer": "<sdp>"} or {"error": "<message>"} (exit code 1).
// Chromium is Debian's /usr/bin/chromium with a new empty profile; nothing leaves the machine.
import { chromium } from 'playwright-core';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const offer = readFileSync(process.argv[2], 'utf8');
const profile = mkdtempSync(join(tmpdir(), 'kestrovan-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const answer = await page.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    // Wait for the host candidates so the answer carries them (at most 3 s).
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
      setTimeout(resolve, 3000);
    });
    const text = pc.localDescription.sdp;
    pc.close();
    return text;
  }, offer);
  process.stdout.write(JSON.stringify({ answer }) + '\n');
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + '\n');
  process.exitCode = 1;
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
