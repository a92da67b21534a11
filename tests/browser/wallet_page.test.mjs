// Drives the wallet page in a real browser (Debian's chromium, headless,
// through playwright-core) against real node processes: wallet creation,
// import and derivation, mining from the page, a payment from a funded wallet,
// a declined payment, both wallets' histories (pending, then confirmed), the
// explorer's search, the land map after claims made with varnak-cli, and a
// node whose wallet API demands a token the page does not have.
//
// Runs only inside the private loopback-only network namespace of
// scripts/netns; ctest starts it that way (label "browser"). Alone:
//   scripts/netns ctest --test-dir build -L browser --output-on-failure
// Screenshots go to build/browser-artifacts/ (VARNAK_BROWSER_ARTIFACTS).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const CHROMIUM = '/usr/bin/chromium';
const BINARY = process.env.VARNAK_BINARY ?? '';
const CLI = process.env.VARNAK_CLI ?? (BINARY ? path.join(path.dirname(BINARY), 'varnak-cli') : '');
const ARTIFACTS = process.env.VARNAK_BROWSER_ARTIFACTS ?? path.join(os.tmpdir(), 'browser-artifacts');

// BIP-39 test vector; the funded node's own wallet, which receives its block
// rewards, so the page can import it and pay from it.
const NODE_MNEMONIC =
  'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon ' +
  'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art';

const WAIT_MS = 15_000;
const STATUS_INTERVAL_MS = 30_000;
// One proof-of-work search on a busy machine.
const MINE_WAIT_MS = 120_000;

let chromium;
let browser;
const nodes = [];

// ---------------------------------------------------------------------------
// Environment

function requireEnvironment() {
  assert.equal(process.env.VARNAK_NETNS, '1',
    'refusing to start nodes outside a private network namespace: run through scripts/netns or scripts/test');
  assert.ok(BINARY && fs.existsSync(BINARY), `node executable not found (VARNAK_BINARY=${BINARY}): build first`);
  assert.ok(CLI && fs.existsSync(CLI), `varnak-cli not found (VARNAK_CLI=${CLI}): build first`);
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/setup (Debian package chromium)`);
}

async function loadPlaywright() {
  try {
    return (await import('playwright-core')).chromium;
  } catch (err) {
    throw new Error(`playwright-core is not installed in tests/browser/node_modules: run scripts/setup (${err.message})`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a value other than undefined/false; bounded.
async function waitFor(what, fn, { timeoutMs = WAIT_MS, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last !== undefined && last !== false) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(intervalMs);
  }
}

// ---------------------------------------------------------------------------
// Node processes

async function startNode(name, extraEnv = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), `varnak-browser-${name}-`));
  const apiPort = await freePort();
  const walletPort = await freePort();
  const logPath = path.join(ARTIFACTS, `${name}-node.log`);
  const log = fs.openSync(logPath, 'w');
  // The node gets no VARNAK_* variable of ours except those given here.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VARNAK_') || k === 'VARNAK_NETNS'));
  Object.assign(env, extraEnv);
  const args = ['-data-dir', dataDir, '-dns=false', '-bootstrap=', '-node-bind', '127.0.0.1', '-bind', '127.0.0.1',
    '-blockchain-port', String(apiPort), '-wallet-port', String(walletPort)];
  const proc = spawn(BINARY, args, { env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const node = {
    name, proc, dataDir, logPath, apiPort, walletPort, exited: false,
    api: `http://127.0.0.1:${apiPort}`,
    wallet: `http://127.0.0.1:${walletPort}`,
  };
  proc.on('exit', () => { node.exited = true; });
  nodes.push(node);
  await waitFor(`${name} node to answer`, async () => {
    if (node.exited) throw new Error(`node ${name} exited early; see ${logPath}`);
    const [a, w] = await Promise.all([fetch(`${node.api}/status`), fetch(`${node.wallet}/`)]);
    return a.status === 200 && w.status === 200;
  }, { timeoutMs: 30_000, intervalMs: 200 });
  return node;
}

async function stopNode(node) {
  if (node.exited) return;
  process.kill(node.proc.pid, 'SIGTERM');
  try {
    await waitFor(`${node.name} node to stop`, () => node.exited, { timeoutMs: 10_000 });
  } catch {
    process.kill(node.proc.pid, 'SIGKILL');
    await waitFor(`${node.name} node to die`, () => node.exited, { timeoutMs: 5_000 });
  }
  fs.rmSync(node.dataDir, { recursive: true, force: true });
}

// Node API answers, read by the test itself (not through the page).
async function nodeJSON(node, route) {
  const r = await fetch(node.api + route);
  assert.equal(r.status, 200, `GET ${route}`);
  return JSON.parse(await r.text());
}

// Runs varnak-cli against the node as the node's own wallet; the mnemonic
// goes only into the child's environment.
function cli(node, args) {
  return new Promise((resolve, reject) => {
    execFile(CLI, ['--node', node.api, ...args],
      { env: { PATH: process.env.PATH, VARNAK_WALLET_MNEMONIC: NODE_MNEMONIC }, timeout: WAIT_MS },
      (err, stdout, stderr) => (err ? reject(new Error(`varnak-cli ${args.join(' ')}: ${stderr || err}`)) : resolve(stdout)));
  });
}

// ---------------------------------------------------------------------------
// The page

// Answers every dialog as it opens (accept unless told otherwise) and keeps
// what it said, so a click that opens one never blocks.
class Dialogs {
  constructor(page) {
    this.seen = [];
    this.read = 0;
    this.dismissals = 0;
    page.on('dialog', async (d) => {
      const accept = this.dismissals === 0;
      if (!accept) this.dismissals -= 1;
      this.seen.push({ type: d.type(), message: d.message(), accepted: accept });
      if (accept) await d.accept(); else await d.dismiss();
    });
  }
  dismissNext() { this.dismissals += 1; }
  // The next dialog not read yet.
  async next(timeoutMs = WAIT_MS) {
    await waitFor('a dialog', () => this.seen.length > this.read, { timeoutMs });
    return this.seen[this.read++];
  }
  async expectAlert(message, timeoutMs = WAIT_MS) {
    const d = await this.next(timeoutMs);
    assert.equal(d.type, 'alert');
    assert.equal(d.message, message);
  }
}

async function openPage(node) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const rec = { requests: [], console: [], pageErrors: [] };
  page.on('request', (r) => rec.requests.push({
    method: r.method(), url: r.url(), contentType: r.headers()['content-type'] ?? '' }));
  page.on('console', (m) => rec.console.push({ type: m.type(), text: m.text(), url: m.location().url ?? '' }));
  page.on('pageerror', (e) => rec.pageErrors.push(String(e)));
  const dialogs = new Dialogs(page);
  // A controllable clock: the 30-second status timer is fired by jumping
  // ahead instead of waiting; otherwise time flows as usual.
  await page.clock.install();
  await page.goto(node.wallet + '/', { waitUntil: 'load', timeout: WAIT_MS });
  return { context, page, rec, dialogs };
}

const text = (page, sel) => page.locator(sel).textContent();
const value = (page, sel) => page.locator(sel).inputValue();
const visible = (page, sel) => page.locator(sel).isVisible();

async function waitText(page, sel, expected, opts) {
  return waitFor(`${sel} to read ${JSON.stringify(expected)}`, async () => (await text(page, sel)) === expected, opts);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });
}

// Fires the page's 30-second status refresh now.
async function statusTick(page) {
  await page.clock.fastForward(STATUS_INTERVAL_MS);
}

function requestsTo(rec, method, pathname) {
  return rec.requests.filter((r) => r.method === method && new URL(r.url).pathname === pathname);
}

function assertOnlyLoopback(rec) {
  assert.ok(rec.requests.length > 0);
  for (const r of rec.requests) {
    if (r.url.startsWith('data:')) continue;
    const u = new URL(r.url);
    assert.equal(u.hostname, '127.0.0.1', `request left 127.0.0.1: ${r.url}`);
  }
}

// No secret in a URL or a console message, and nothing in browser storage.
async function assertSecretsKept(page, rec, secrets) {
  for (const s of secrets.filter(Boolean)) {
    for (const r of rec.requests) assert.ok(!r.url.includes(s), `secret in URL ${r.url}`);
    for (const m of rec.console) assert.ok(!m.text.includes(s), 'secret in a console message');
  }
  const stored = await page.evaluate(() => localStorage.length + sessionStorage.length + document.cookie.length);
  assert.equal(stored, 0);
}

// ---------------------------------------------------------------------------

before(async () => {
  requireEnvironment();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  chromium = await loadPlaywright();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
});

after(async () => {
  if (browser) await browser.close();
  for (const n of nodes) await stopNode(n);
});

test('wallet page against a funded node', { timeout: 300_000 }, async () => {
  const node = await startNode('funded', {
    VARNAK_WALLET_MNEMONIC: NODE_MNEMONIC,
    // Continuous mining pauses only briefly from the economy fork on.
    VARNAK_ECONOMY_FORK_HEIGHT: '1',
    // Land can be claimed from the first block on.
    VARNAK_GAME_FORK_HEIGHT: '1',
  });
  const { page, rec, dialogs } = await openPage(node);

  // Load: title, brand, status panel from the node, no wallet on show.
  assert.equal(await page.title(), 'VarnakChain');
  assert.equal((await text(page, '.navbar-brand')).trim(), 'VarnakChain');
  assert.deepEqual((await page.locator('.navbar .nav-link').allTextContents()).map((s) => s.trim()),
    ['Cüzdan', 'Blockchain', 'Arazi', 'Mining']);
  const status0 = await nodeJSON(node, '/status');
  await waitText(page, '#status-blocks', String(status0.blocks));
  assert.equal(await text(page, '#status-difficulty'), String(status0.difficulty));
  assert.equal(await text(page, '#status-pool'), '0');
  assert.equal(await text(page, '#status-peers'), String(status0.peer_count));
  assert.equal(await text(page, '#status-p2p'), status0.p2p_enabled ? 'Aktif' : 'Kapalı');
  assert.equal(await text(page, '#status-dns'), 'Kapalı');
  const shownTime = await text(page, '#status-last-block-time');
  const expectedTime = await page.evaluate((ns) => new Date(ns / 1e6).toLocaleString(), status0.last_block_timestamp);
  assert.equal(shownTime, expectedTime);
  assert.equal(await text(page, '#wallet-title'), 'Cüzdan');
  assert.equal(await visible(page, '#key-wallet-panel'), false);
  assert.equal(await visible(page, '#hd-wallet-panel'), false);
  assert.equal(await visible(page, '#import-form'), false);
  // Every library arrived and works: jQuery runs the page, the icon font is in use.
  assert.equal(await page.evaluate(() => typeof window.jQuery + ' ' + typeof window.bootstrap), 'function object');
  await waitFor('the icon font', () => page.evaluate(() => [...document.fonts].some(
    (f) => f.family.replace(/"/g, '') === 'bootstrap-icons' && f.status === 'loaded')));
  assert.equal(requestsTo(rec, 'GET', '/assets/fonts/bootstrap-icons.woff2').length, 1);
  // With no wallet on show the balance timer asks nothing.
  const statusCalls = requestsTo(rec, 'GET', '/blockchain/status').length;
  await statusTick(page);
  await waitFor('the status refresh', () => requestsTo(rec, 'GET', '/blockchain/status').length > statusCalls);
  assert.equal(requestsTo(rec, 'GET', '/wallet/amount').length, 0);
  await shot(page, '01-loaded.png');

  // Single-key wallet.
  await page.click('#create-key-wallet');
  await waitText(page, '#wallet-title', 'Standart Cüzdan');
  const keyAddress = await value(page, '#key-address');
  const keyPrivate = await value(page, '#key-private-key');
  assert.ok(keyAddress.length > 20);
  assert.match(await value(page, '#key-public-key'), /^[0-9a-f]+$/);
  assert.match(keyPrivate, /^[0-9a-f]+$/);
  assert.equal(await visible(page, '#key-wallet-panel'), true);
  assert.equal(await visible(page, '#hd-wallet-panel'), false);
  const zero = (await nodeJSON(node, `/amount?blockchain_address=${keyAddress}`)).amount;
  await waitText(page, '#key-balance', zero);
  await shot(page, '02-key-wallet.png');

  // HD wallet.
  await page.click('#create-hd-wallet');
  await waitText(page, '#wallet-title', 'HD Cüzdan');
  const createdMnemonic = await value(page, '#hd-mnemonic');
  const createdAddress = await value(page, '#hd-address');
  assert.equal(createdMnemonic.split(' ').length, 24);
  assert.notEqual(createdAddress, keyAddress);
  assert.equal(await visible(page, '#hd-wallet-panel'), true);
  assert.equal(await visible(page, '#key-wallet-panel'), false);
  const createdPrivate = await value(page, '#hd-private-key');
  await shot(page, '03-hd-wallet.png');

  // Import: the form's own checks, a refused mnemonic, then the created
  // mnemonic with a passphrase, which names another first address.
  await page.click('#toggle-import');
  assert.equal(await visible(page, '#import-form'), true);
  await page.click('#import-button');
  await dialogs.expectAlert("Lütfen seed phrase'i girin!");
  await page.fill('#import-mnemonic', 'abandon abandon abandon');
  await page.click('#import-button');
  await dialogs.expectAlert('Cüzdan içe aktarılırken bir hata oluştu!');
  const passphrase = 'gizli parola';
  await page.fill('#import-mnemonic', createdMnemonic);
  await page.fill('#import-passphrase', passphrase);
  await page.click('#import-button');
  await waitText(page, '#wallet-title', 'HD Cüzdan (İçe Aktarıldı)');
  assert.equal(await visible(page, '#import-form'), false);
  assert.equal(await value(page, '#import-mnemonic'), '');
  assert.equal(await value(page, '#import-passphrase'), '');
  assert.equal(await value(page, '#hd-mnemonic'), createdMnemonic);
  const importedAddress = await value(page, '#hd-address');
  assert.notEqual(importedAddress, createdAddress);

  // Derivation: paths m/44'/0'/account'/change/i, the first address of
  // account 0 being the wallet's own; counts 0 and 50 become 5 and 20; a
  // negative account is refused.
  await page.click('#toggle-derive');
  assert.equal(await visible(page, '#derive-card'), true);
  const deriveCases = [
    { account: '0', change: '0', count: '', paths: 5, firstIsOwn: true },
    { account: '1', change: '1', count: '0', paths: 5, firstIsOwn: false },
    { account: '0', change: '0', count: '50', paths: 20, firstIsOwn: true },
  ];
  let account1First;
  for (const c of deriveCases) {
    await page.fill('#derive-account', c.account);
    await page.fill('#derive-change', c.change);
    await page.fill('#derive-count', c.count);
    const before = requestsTo(rec, 'POST', '/wallet/hd/derive').length;
    await page.click('#derive-button');
    await waitFor('derivation answer', async () =>
      requestsTo(rec, 'POST', '/wallet/hd/derive').length > before &&
      (await page.locator('#derived-addresses li').count()) === c.paths &&
      (await text(page, '#derived-addresses li:last-child .derived-path')) ===
        `m/44'/0'/${c.account}'/${c.change}/${c.paths - 1}`);
    const paths = await page.locator('#derived-addresses .derived-path').allTextContents();
    assert.deepEqual(paths, Array.from({ length: c.paths }, (_, i) => `m/44'/0'/${c.account}'/${c.change}/${i}`));
    const addrs = await page.locator('#derived-addresses .derived-value').allTextContents();
    assert.equal(new Set(addrs).size, c.paths);
    if (c.firstIsOwn) assert.equal(addrs[0], importedAddress);
    else account1First = addrs[0];
  }
  assert.notEqual(account1First, importedAddress);
  await shot(page, '04-imported-derived.png');
  await page.fill('#derive-account', '-1');
  await page.fill('#derive-count', '5');
  await page.click('#derive-button');
  await dialogs.expectAlert('Adresler türetilirken bir hata oluştu!');

  // Mine one block from the page: the status panel counts it.
  const blocks0 = Number(await text(page, '#status-blocks'));
  await page.click('#mine-block');
  await dialogs.expectAlert('Blok başarıyla madencilik yapıldı!', MINE_WAIT_MS);
  await waitText(page, '#status-blocks', String(blocks0 + 1));

  // The node's own wallet, imported without a passphrase, holds the reward.
  await page.click('#toggle-import');
  await page.fill('#import-mnemonic', NODE_MNEMONIC);
  await page.click('#import-button');
  await waitText(page, '#wallet-title', 'HD Cüzdan (İçe Aktarıldı)');
  await waitFor('the node wallet on show', async () => (await value(page, '#hd-mnemonic')) === NODE_MNEMONIC);
  const nodeAddress = await value(page, '#hd-address');
  const info = await (await fetch(`${node.wallet}/wallet/info`)).json();
  assert.equal(nodeAddress, info.blockchain_address);
  const funded = await nodeJSON(node, `/amount?blockchain_address=${nodeAddress}`);
  assert.ok(funded.amount_units > 0);
  await waitText(page, '#hd-balance', funded.amount);

  // The payee: a single-key wallet on a second page.
  const payee = await openPage(node);
  await payee.page.click('#create-key-wallet');
  await waitText(payee.page, '#wallet-title', 'Standart Cüzdan');
  const payeeAddress = await value(payee.page, '#key-address');
  const payeePrivate = await value(payee.page, '#key-private-key');
  assert.notEqual(payeeAddress, keyAddress);

  // Declining the confirmation sends nothing.
  await page.fill('#hd-recipient', payeeAddress);
  await page.fill('#hd-amount', '1.5');
  dialogs.dismissNext();
  await page.click('#hd-send');
  const declined = await dialogs.next();
  assert.deepEqual(declined, {
    type: 'confirm',
    message: `İşlemi göndermek istediğinize emin misiniz?\n\nAlıcı: ${payeeAddress}\nMiktar: 1.5`,
    accepted: false,
  });
  assert.equal(await value(page, '#hd-recipient'), payeeAddress);

  // Accepting sends it once: one request, and the pool grows by one.
  await page.click('#hd-send');
  assert.equal((await dialogs.next()).type, 'confirm');
  await dialogs.expectAlert('İşlem başarıyla gönderildi!');
  assert.equal(requestsTo(rec, 'POST', '/transaction/hd').length, 1);
  assert.equal(await value(page, '#hd-recipient'), '');
  assert.equal(await value(page, '#hd-amount'), '');
  assert.equal((await nodeJSON(node, '/status')).pool_length, 1);
  await statusTick(page);
  await waitText(page, '#status-pool', '1');
  await shot(page, '05-payment-sent.png');

  // Both wallets' histories show it, pending.
  const payment = (await nodeJSON(node, `/address/${payeeAddress}/transactions`)).pending[0];
  assert.equal(payment.direction, 'in');
  assert.equal(payment.value, 150_000_000);
  const paymentRow = `tr.history-row[data-hash="${payment.hash}"] .history-status`;
  await statusTick(payee.page);
  await waitText(page, `#hd-history ${paymentRow}`, 'Beklemede');
  await waitText(payee.page, `#key-history ${paymentRow}`, 'Beklemede');
  assert.equal(await text(page, `#hd-history tr[data-hash="${payment.hash}"] .history-direction`), 'Giden');
  assert.equal(await text(payee.page, `#key-history tr[data-hash="${payment.hash}"] .history-direction`), 'Gelen');

  // An invalid recipient is refused by the server and reported.
  await page.fill('#hd-recipient', 'gecersiz-adres');
  await page.fill('#hd-amount', '1');
  await page.click('#hd-send');
  assert.equal((await dialogs.next()).type, 'confirm');
  await dialogs.expectAlert('İşlem başarısız oldu. Lütfen daha sonra tekrar deneyin.');
  assert.equal((await nodeJSON(node, '/status')).pool_length, 1);

  // The next block confirms the payment: pool empty, both balances moved.
  await page.click('#mine-block');
  await dialogs.expectAlert('Blok başarıyla madencilik yapıldı!', MINE_WAIT_MS);
  await waitText(page, '#status-blocks', String(blocks0 + 2));
  await waitText(page, '#status-pool', '0');
  const received = await nodeJSON(node, `/amount?blockchain_address=${payeeAddress}`);
  assert.equal(received.amount_units, 150_000_000);
  const after = await nodeJSON(node, `/amount?blockchain_address=${nodeAddress}`);
  assert.notEqual(after.amount_units, funded.amount_units);
  await waitText(page, '#hd-balance', after.amount);
  await waitText(payee.page, '#key-balance', received.amount);
  await shot(page, '06-payment-mined.png');

  // ... and now confirmed, with one confirmation, in both histories.
  await waitText(page, `#hd-history ${paymentRow}`, '1 onay');
  await statusTick(payee.page);
  await waitText(payee.page, `#key-history ${paymentRow}`, '1 onay');
  const confirmed = await nodeJSON(node, `/tx/${payment.hash}`);
  assert.equal(confirmed.confirmations, 1);
  await page.locator('#hd-history').scrollIntoViewIfNeeded();
  await shot(payee.page, '11-history.png');

  // The explorer's one search box: the block by its height, then the
  // transaction by its hash, with the block that holds it.
  const block = await nodeJSON(node, `/block/${confirmed.block_height}`);
  await page.fill('#explorer-search', String(confirmed.block_height));
  await page.click('#explorer-search-button');
  await waitText(page, '#explorer-detail[data-kind="block"] [data-field="hash"]', block.hash);
  assert.ok((await page.locator('#explorer-detail .tx-link').allTextContents()).length >= 2);
  await page.fill('#explorer-search', block.hash);
  await page.click('#explorer-search-button');
  await waitText(page, '#explorer-detail[data-kind="block"] [data-field="height"]', String(block.height));
  await page.fill('#explorer-search', payment.hash);
  await page.press('#explorer-search', 'Enter');
  await waitText(page, '#explorer-detail[data-kind="tx"] [data-field="hash"]', payment.hash);
  assert.equal(await text(page, '#explorer-detail [data-field="block"]'), String(confirmed.block_height));
  assert.equal(await text(page, '#explorer-detail [data-field="status"]'), '1 onay');
  await statusTick(page);
  await waitFor('the latest blocks', async () =>
    (await page.locator('#latest-blocks tr.latest-block').first().getAttribute('data-height')) ===
      String((await nodeJSON(node, '/block/latest')).height));
  await page.locator('#explorer').scrollIntoViewIfNeeded();
  await shot(page, '12-explorer.png');

  // The single-key wallet pays back from its own panel.
  await payee.page.fill('#key-recipient', nodeAddress);
  await payee.page.fill('#key-amount', '0.5');
  await payee.page.click('#key-send');
  assert.deepEqual(await payee.dialogs.next(), {
    type: 'confirm',
    message: `İşlemi göndermek istediğinize emin misiniz?\n\nAlıcı: ${nodeAddress}\nMiktar: 0.5`,
    accepted: true,
  });
  await payee.dialogs.expectAlert('İşlem başarıyla gönderildi!');
  assert.equal(await value(payee.page, '#key-recipient'), '');
  assert.equal(await value(payee.page, '#key-amount'), '');
  assert.equal((await nodeJSON(node, '/status')).pool_length, 1);
  // Land claimed with varnak-cli by the node's wallet (the one on show), to
  // be mined with this payment.
  const cells = ['8928308280fffff', '8928308280bffff'];
  for (const cell of cells) await cli(node, ['claim', cell]);
  assert.equal((await nodeJSON(node, '/status')).pool_length, 1 + cells.length);
  await page.click('#mine-block');
  await dialogs.expectAlert('Blok başarıyla madencilik yapıldı!', MINE_WAIT_MS);
  await waitText(page, '#status-blocks', String(blocks0 + 3));
  const left = await nodeJSON(node, `/amount?blockchain_address=${payeeAddress}`);
  assert.equal(left.amount_units, 100_000_000);
  await waitText(payee.page, '#key-balance', left.amount);
  await shot(payee.page, '07-single-key-payment.png');

  // The land claimed with varnak-cli before that block: the map draws
  // exactly the cells "/land" lists, the wallet's own cells marked, and a
  // click names the owner.
  const lands = (await nodeJSON(node, '/land')).lands;
  assert.deepEqual(lands.map((l) => l.h3).sort(), [...cells].sort());
  await page.click('#land-refresh');
  await waitFor('the map to draw every claimed cell', async () =>
    (await page.locator('#land-map polygon.land-cell').count()) === lands.length);
  assert.equal(await page.locator('#land-map polygon.own-cell').count(), lands.length);
  assert.equal(await page.locator('#land-map .capital-mark').count(), lands.filter((l) => l.capital).length);
  assert.equal(await text(page, '#land-count'), String(lands.length));
  await page.locator(`#land-map polygon[data-cell="${cells[1]}"]`).click();
  await waitText(page, '#land-info-owner', nodeAddress);
  await waitFor('the cell history', async () => (await page.locator('#land-info-history .land-history-entry').count()) === 1);
  assert.equal(await page.locator('#my-lands .my-land').count(), lands.length);
  await page.locator('#land').scrollIntoViewIfNeeded();
  await shot(page, '13-land-map.png');

  // Continuous mining: the status panel sees the chain grow.
  const blocks1 = Number(await text(page, '#status-blocks'));
  await page.click('#start-mining');
  await dialogs.expectAlert('Mining başlatıldı! İşlem havuzundaki işlemler işlenecek ve bloklar oluşturulacak.');
  await waitFor('the status panel to show new blocks', async () => {
    await statusTick(page);
    await sleep(400);
    return Number(await text(page, '#status-blocks')) > blocks1;
  }, { timeoutMs: 60_000, intervalMs: 100 });
  await shot(page, '08-mining.png');

  const secrets = [createdMnemonic, NODE_MNEMONIC, keyPrivate, createdPrivate, passphrase, payeePrivate];
  for (const p of [{ page, rec, dialogs }, payee]) {
    assert.equal(p.dialogs.seen.length, p.dialogs.read, 'an unexpected dialog opened');
    assert.deepEqual(p.rec.pageErrors, []);
    // A 64-digit search is tried as a transaction, then as a block: the miss
    // is a 404, which Chromium logs as an error. Nothing else may be.
    const searchMiss = (m) => m.text.includes('404') && new URL(m.url || 'http://x/').pathname.startsWith('/blockchain/tx/');
    assert.deepEqual(p.rec.console.filter((m) => m.type === 'error' && !searchMiss(m)), []);
    assertOnlyLoopback(p.rec);
    await assertSecretsKept(p.page, p.rec, secrets);
  }
  // Every wallet call declares JSON.
  const posted = rec.requests.concat(payee.rec.requests).filter((r) => r.method === 'POST');
  assert.ok(posted.length >= 12);
  for (const r of posted) assert.equal(r.contentType, 'application/json', r.url);
  await stopNode(node);
});

test('wallet page when the wallet API demands a token', { timeout: 120_000 }, async () => {
  const token = crypto.randomBytes(16).toString('hex');
  const node = await startNode('token', { VARNAK_WALLET_TOKEN: token, VARNAK_WALLET_MNEMONIC: NODE_MNEMONIC });
  const { page, rec, dialogs } = await openPage(node);

  // The page and its libraries load without the token.
  assert.equal(await page.title(), 'VarnakChain');
  assert.equal(await page.evaluate(() => typeof window.jQuery), 'function');
  await waitFor('the status failure in the console', () =>
    rec.console.some((m) => m.type === 'error' && m.text.startsWith('Blockchain durumu alınamadı: HTTP 403')));
  assert.equal(await text(page, '#status-blocks'), '-');

  // Wallet creation is refused: console message, no panel.
  await page.click('#create-key-wallet');
  await waitFor('the creation failure in the console', () =>
    rec.console.some((m) => m.text.startsWith('Cüzdan oluşturulamadı: HTTP 403')));
  await page.click('#create-hd-wallet');
  await waitFor('the HD creation failure in the console', () =>
    rec.console.some((m) => m.text.startsWith('HD cüzdan oluşturulamadı: HTTP 403')));
  assert.equal(await visible(page, '#key-wallet-panel'), false);
  assert.equal(await visible(page, '#hd-wallet-panel'), false);
  assert.equal(await text(page, '#wallet-title'), 'Cüzdan');

  // Each action ends in its failure alert.
  await page.click('#toggle-import');
  await page.fill('#import-mnemonic', NODE_MNEMONIC);
  await page.click('#import-button');
  await dialogs.expectAlert('Cüzdan içe aktarılırken bir hata oluştu!');
  await page.click('#mine-block');
  await dialogs.expectAlert('Blok madenciliği sırasında bir hata oluştu.');
  await page.click('#start-mining');
  await dialogs.expectAlert('Mining başlatılırken bir hata oluştu.');
  await shot(page, '09-token-refused.png');

  // On a narrow screen the links fold behind the toggle (Bootstrap's script).
  await page.setViewportSize({ width: 480, height: 900 });
  const mining = page.locator('.navbar .nav-link', { hasText: 'Mining' });
  await waitFor('the links to fold', async () => !(await mining.isVisible()));
  await page.click('.navbar-toggler');
  await waitFor('the links to unfold', () => mining.isVisible());

  // Nothing reached the node: no block was mined and mining is off.
  const s = await nodeJSON(node, '/status');
  assert.equal(s.blocks, 1);
  assert.equal(s.mining, false);
  for (const p of ['/wallet', '/wallet/hd/import', '/blockchain/mine', '/blockchain/mine/start']) {
    assert.ok(requestsTo(rec, p.startsWith('/blockchain') ? 'GET' : 'POST', p).length >= 1, p);
  }
  assert.deepEqual(rec.pageErrors, []);
  assertOnlyLoopback(rec);
  await assertSecretsKept(page, rec, [NODE_MNEMONIC, token]);
  await stopNode(node);
});

test('mining buttons when the node API demands a token', { timeout: 120_000 }, async () => {
  const node = await startNode('node-token', { VARNAK_NODE_TOKEN: crypto.randomBytes(16).toString('hex') });
  const { page, dialogs } = await openPage(node);

  // The status and the wallet calls still work: only mining is guarded.
  await waitText(page, '#status-blocks', '1');
  await page.click('#create-key-wallet');
  await waitText(page, '#wallet-title', 'Standart Cüzdan');

  await page.click('#mine-block');
  await dialogs.expectAlert('Blok madenciliği sırasında bir hata oluştu.');
  await page.click('#start-mining');
  await dialogs.expectAlert('Mining başlatılırken bir hata oluştu.');
  await shot(page, '10-node-token-mining-refused.png');

  const s = await nodeJSON(node, '/status');
  assert.equal(s.blocks, 1);
  assert.equal(s.mining, false);
  await stopNode(node);
});
