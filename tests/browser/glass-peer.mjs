// LiveKit's browser client in headless Chromium for the glass-to-glass bench: the same driver as
// peer.mjs (commands in on standard input, events out on standard output, one JSON object a line)
// on glass.html, which publishes a flashing canvas or watches one.
import {createServer} from 'node:http';
import {readFile} from 'node:fs/promises';
import {createInterface} from 'node:readline';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = process.env.TOVRIN_BROWSER_MODULES || join(here, 'node_modules');
const {chromium} = await import(join(modules, 'playwright-core/index.mjs'));
const files = {
  '/': [join(here, 'glass.html'), 'text/html'],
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

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--disable-gpu', '--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
         // A page that is not in front must still draw and decode at full rate.
         '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
         '--disable-backgrounding-occluded-windows'],
});
const page = await browser.newPage({viewport: {width: 1920, height: 1080}});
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
lines.on('close', () => quit(0));
