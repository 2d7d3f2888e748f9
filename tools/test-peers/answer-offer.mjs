// Hands an SDP offer to headless Chromium's RTCPeerConnection and prints its answer.
//   node answer-offer.mjs OFFER_FILE
// Prints one JSON line: {"answer": "<sdp>"} or {"error": "<message>"} (exit code 1).
import { readFileSync } from 'node:fs';
import { launchChromium } from './chromium.mjs';

const offer = readFileSync(process.argv[2], 'utf8');
let browser;
try {
  browser = await launchChromium();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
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
  if (browser) await browser.close();
}
