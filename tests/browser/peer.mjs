// LiveKit's browser client in headless Chromium, as a room peer for tests. Commands come on
// standard input, one JSON object a line ({"cmd": "join", "url", "token"}, "tone" {hz, gain}, "mic",
// "camera" {codec, width, height}, "send" {topic, payload, reliable, to}, "stats", "leave",
// "quit"); what the page sees goes to standard output, one JSON object a line.
import {createServer} from 'node:http';
import {readFile} from 'node:fs/promises';
import {createInterface} from 'node:readline';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// The packages live in the set-up's cache, outside the work tree.
const modules = process.env.TOVRIN_BROWSER_MODULES || join(here, 'node_modules');
const {chromium} = await import(join(modules, 'playwright-core/index.mjs'));
const files = {
  '/': [join(here, 'peer.html'), 'text/html'],
  '/livekit-client.umd.js': [join(modules, 'livekit-client/dist/livekit-client.umd.js'), 'text/javascript'],
};

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// A real loopback origin: Chromium blocks ws://127.0.0.1 from a page that is not one.
const server = createServer(async (req, res) => {
  const f = files[new URL(req.url, 'http://x').pathname];
  if (!f) {
    res.writeHead(req.url === '/favicon.ico' ? 204 : 404).end();
    return;
  }
  res.writeHead(200, {'content-type': f[1]}).end(await readFile(f[0]));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));

// TOVRIN_PEER_AUDIO=pulse: the microphone and the speaker are the sound server's (PULSE_SOURCE,
// PULSE_SINK), for benches that time sound in and out; else Chromium's fake devices, and muted.
const pulse = process.env.TOVRIN_PEER_AUDIO === 'pulse';
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--disable-gpu', '--use-fake-ui-for-media-stream',
         ...(pulse ? [] : ['--use-fake-device-for-media-stream']),
         '--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  ignoreDefaultArgs: pulse ? ['--mute-audio'] : [],
});
const page = await browser.newPage();
await page.exposeFunction('report', (o) => out(o));
page.on('pageerror', (e) => out({event: 'error', message: String(e)}));
page.on('console', (m) => m.type() === 'error' && out({event: 'console', text: m.text()}));
await page.goto(`http://127.0.0.1:${server.address().port}/`);
out({event: 'ready'});

let quitting = false;
async function quit(code) {
  if (quitting) return;
  quitting = true;
  await browser.close().catch(() => {});
  server.close();
  process.exit(code);
}

const lines = createInterface({input: process.stdin});
lines.on('line', async (line) => {
  if (!line.trim()) return;
  let c;
  try {
    c = JSON.parse(line);
  } catch {
    out({event: 'error', message: 'not JSON: ' + line.slice(0, 80)});
    return;
  }
  if (c.cmd === 'quit') return quit(0);
  await page.evaluate((c) => window.cmd(c), c).catch((e) => out({event: 'error', message: String(e)}));
});
// The test went away: so does the browser.
lines.on('close', () => quit(0));
