// The start page: its document, and its script run in a sandbox standing in for the page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE_PAGE = path.join(__dirname, '..', '..', 'dist', 'index.html');

// The page as the build made it (with the configured site address), or the source page with a stand-in.
function loadPage() {
  const build = process.env.VELMORA_BUILD_DIR;
  if (build && fs.existsSync(path.join(build, 'dist', 'index.html'))) {
    const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
    const site = /^VELMORA_SITE_ADDRESS:STRING=(.*)$/m.exec(cache)[1];
    return { html: fs.readFileSync(path.join(build, 'dist', 'index.html'), 'utf8'), home: site };
  }
  const home = 'https://velmoracampus.com';
  return { html: fs.readFileSync(SOURCE_PAGE, 'utf8').replace('@SITE_ADDRESS@', home), home };
}

const { html, home } = loadPage();

function pageScript() {
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1, 'one script');
  return scripts[0][1];
}

// A fake page: location, online flag, window and document, recording what the script does.
function runPage({ search = '', online = true } = {}) {
  const calls = { replace: [], assign: [], pushState: [], hrefSet: [] };
  const listeners = { window: {}, retry: {} };
  const panel = { style: {} };
  const retry = {
    addEventListener(type, fn) { (listeners.retry[type] ??= []).push(fn); },
  };
  const location = {
    search,
    replace(url) { calls.replace.push(String(url)); },
    assign(url) { calls.assign.push(String(url)); },
    set href(url) { calls.hrefSet.push(String(url)); },
    get href() { return 'velmora://localhost/index.html' + search; },
  };
  const navigator = { onLine: online };
  const window = {
    addEventListener(type, fn) { (listeners.window[type] ??= []).push(fn); },
  };
  const document = {
    getElementById(id) {
      if (id === 'off') return panel;
      if (id === 'retry') return retry;
      return null;
    },
  };
  const history = { pushState(...args) { calls.pushState.push(args); }, replaceState() {} };
  const sandbox = { location, navigator, window, document, history, URL, URLSearchParams };
  sandbox.self = sandbox;
  vm.runInNewContext(pageScript(), sandbox);
  const fire = (group, type) => (listeners[group][type] ?? []).forEach((fn) => fn({ type }));
  return {
    calls, panel, navigator,
    click: () => fire('retry', 'click'),
    online: () => fire('window', 'online'),
  };
}

function assertNoHistoryEntry(page) {
  assert.deepEqual(page.calls.assign, []);
  assert.deepEqual(page.calls.pushState, []);
  assert.deepEqual(page.calls.hrefSet, []);
}

test('document', async (t) => {
  const cases = [
    ['doctype first', /^<!doctype html>/],
    ['Turkish', /<html lang="tr">/],
    ['charset', /<meta charset="utf-8">/],
    ['viewport', /<meta name="viewport" content="width=device-width, initial-scale=1">/],
    ['title', /<title>Velmora Deveri<\/title>/],
    ['logo in main, hidden from assistive technology',
      /<main>\s*<svg class="logo" aria-hidden="true"[^>]*>[\s\S]*#F5F3F0[\s\S]*#D0313E[\s\S]*<\/svg>\s*<div id="off">/],
    ['panel heading', /<div id="off">\s*<h1>İnternet bağlantısı yok<\/h1>/],
    ['panel text', /<p>Velmora Deveri açılamadı\. Bağlantın gelince kendiliğinden açılır\.<\/p>/],
    ['retry button', /<button type="button" id="retry">Tekrar dene<\/button>\s*<\/div>\s*<\/main>/],
    ['script last in body', /<\/main>\s*<script>[\s\S]*<\/script>\s*<\/body>\s*<\/html>\s*$/],
    ['no placeholder left', /^(?![\s\S]*@SITE_ADDRESS@)/],
  ];
  for (const [name, pattern] of cases) {
    await t.test(name, () => assert.match(html, pattern));
  }
});

test('style', async (t) => {
  const css = /<style>([\s\S]*?)<\/style>/.exec(html)[1];
  const rules = {};
  for (const [, selector, body] of css.matchAll(/([^{}]+)\{([^}]*)\}/g)) {
    rules[selector.trim()] = Object.fromEntries(
      body.split(';').filter((d) => d.trim()).map((d) => {
        const at = d.indexOf(':');
        return [d.slice(0, at).trim(), d.slice(at + 1).trim()];
      }));
  }
  const cases = [
    [':root', 'color-scheme', 'dark'],
    ['html,body', 'margin', '0'],
    ['html,body', 'height', '100%'],
    ['html,body', 'background', '#0A0A0A'],
    ['html,body', 'color', '#F5F3F0'],
    ['html,body', 'font', '15px/1.5 -apple-system,BlinkMacSystemFont,"Helvetica Neue",sans-serif'],
    ['main', 'height', '100%'],
    ['main', 'display', 'flex'],
    ['main', 'flex-direction', 'column'],
    ['main', 'align-items', 'center'],
    ['main', 'justify-content', 'center'],
    ['main', 'gap', '14px'],
    ['main', 'padding', '24px'],
    ['main', 'text-align', 'center'],
    ['.logo', 'width', '72px'],
    ['.logo', 'height', '72px'],
    ['h1', 'margin', '6px 0 0'],
    ['h1', 'font-size', '20px'],
    ['h1', 'font-weight', '700'],
    ['p', 'margin', '0'],
    ['p', 'color', '#8E8884'],
    ['p', 'max-width', '360px'],
    ['button', 'margin-top', '8px'],
    ['button', 'min-height', '44px'],
    ['button', 'padding', '0 22px'],
    ['button', 'border', 'none'],
    ['button', 'border-radius', '10px'],
    ['button', 'background', '#D0313E'],
    ['button', 'color', '#F5F3F0'],
    ['button', 'font', 'inherit'],
    ['button', 'font-weight', '600'],
    ['button', 'cursor', 'pointer'],
    ['button:hover', 'filter', 'brightness(1.08)'],
    ['#off', 'display', 'none'],
  ];
  for (const [selector, property, value] of cases) {
    await t.test(`${selector} ${property}`, () => assert.equal(rules[selector]?.[property], value));
  }
});

test('online at start replaces the page with the site', () => {
  const page = runPage({ search: '?site=https%3A%2F%2Fvelmoracampus.com%2F', online: true });
  assert.deepEqual(page.calls.replace, ['https://velmoracampus.com/']);
  assertNoHistoryEntry(page);
  assert.equal(page.panel.style.display, undefined);
});

test('offline at start, then retries and the online event', async (t) => {
  const search = '?site=https%3A%2F%2Fvelmoracampus.com%2Fkampus';
  await t.test('shows the panel', () => {
    const page = runPage({ search, online: false });
    assert.equal(page.panel.style.display, 'block');
    assert.deepEqual(page.calls.replace, []);
  });
  await t.test('retry while offline changes nothing', () => {
    const page = runPage({ search, online: false });
    page.click();
    page.click();
    assert.deepEqual(page.calls.replace, []);
    assert.equal(page.panel.style.display, 'block');
  });
  await t.test('retry once online goes to the site', () => {
    const page = runPage({ search, online: false });
    page.navigator.onLine = true;
    page.click();
    assert.deepEqual(page.calls.replace, ['https://velmoracampus.com/kampus']);
    assertNoHistoryEntry(page);
  });
  await t.test('the online event goes without a further check', () => {
    const page = runPage({ search, online: false });
    page.online();
    assert.deepEqual(page.calls.replace, ['https://velmoracampus.com/kampus']);
    assertNoHistoryEntry(page);
  });
});

test('the site parameter', async (t) => {
  const cases = [
    ['percent escapes', '?site=https%3A%2F%2Fvelmoracampus.com%2Fa%C3%A7%C4%B1k', 'https://velmoracampus.com/açık'],
    ['plus is a space', '?site=https%3A%2F%2Fvelmoracampus.com%2F%3Fq%3Da+b', 'https://velmoracampus.com/?q=a b'],
    ['escaped plus stays a plus', '?site=https%3A%2F%2Fvelmoracampus.com%2F%3Fq%3Da%2Bb', 'https://velmoracampus.com/?q=a+b'],
    ['other parameters ignored', '?x=1&site=http%3A%2F%2F127.0.0.1%3A8080&y=2', 'http://127.0.0.1:8080'],
    ['missing', '', home],
    ['missing among others', '?x=1', home],
    ['empty', '?site=', home],
    ['script address', '?site=javascript%3Aalert(1)', home],
    ['data address', '?site=data%3Atext%2Fhtml%2C%3Cp%3Ex', home],
    ['relative address', '?site=%2Fkampus', home],
  ];
  for (const [name, search, expected] of cases) {
    await t.test(name, () => {
      const page = runPage({ search, online: true });
      assert.deepEqual(page.calls.replace, [expected]);
    });
  }
});
