// Debian's headless Chromium as the test peers start it: the flags of every run and a new empty
// profile, removed again by close(). Nothing leaves the machine.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const chromiumFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  // Host candidates with addresses, not ".local" names.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  // The tests run on loopback, which Chromium leaves out of its candidates otherwise.
  '--allow-loopback-in-peer-connection',
  '--disable-quic', '--disable-component-update', '--disable-sync',
];

export async function launchChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'kestrovan-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: chromiumFlags,
      timeout: 60_000,
    });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  return {
    context,
    async close() {
      try {
        await context.close();
      } catch {}
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
