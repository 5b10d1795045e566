// The injected page script, run in a vm context that stands in for a site page, with a bridge that records calls.
"use strict";
const { test, describe } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const SOURCE = fs.readFileSync(path.join(__dirname, "..", "..", "src", "app", "page_script.js"), "utf8");
const MAC = '"mac"';
const OTHER = '"linux"';

function filled(platform) {
  return SOURCE.replaceAll("@SITE_HOST@", "velmoracampus.com")
    .replaceAll("@WWW_SITE_HOST@", "www.velmoracampus.com")
    .replaceAll("__PLATFORM__", platform);
}

// A recording bridge. `answer(cmd, args)` gives the value to resolve with; a thrown error becomes a rejection.
function makeBridge(answer = () => null) {
  const calls = [];
  return {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
  };
}

// A page at `url`: runs the script there and returns the context with what the test needs to look at.
function openPage({ url = "https://velmoracampus.com/", platform = MAC, bridge = makeBridge(), before } = {}) {
  const listeners = [];
  const consoleCalls = [];
  const ctx = vm.createContext({});
  vm.runInContext("var window = globalThis;", ctx);
  ctx.location = new URL(url);
  ctx.addEventListener = (type, fn, capture) => listeners.push({ type, fn, capture });
  ctx.console = new Proxy({}, { get: (_, name) => (...args) => consoleCalls.push({ name, args }) });
  if (bridge) ctx.__velmoraBridge = bridge;
  if (before) before(ctx);
  const globalsBefore = Object.getOwnPropertyNames(ctx);
  vm.runInContext(filled(platform), ctx);
  const added = Object.getOwnPropertyNames(ctx).filter((name) => !globalsBefore.includes(name));
  return { ctx, bridge, listeners, consoleCalls, added, run: (code) => vm.runInContext(code, ctx) };
}

function installed(page) {
  return {
    api: page.ctx.VelmoraDesktop !== undefined,
    click: page.ctx.__qzNotifyClick !== undefined,
    notification: page.ctx.Notification !== undefined,
    keys: page.listeners.length > 0
  };
}
const NOTHING = { api: false, click: false, notification: false, keys: false };
const EVERYTHING = { api: true, click: true, notification: true, keys: true };

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("the script text", () => {
  test("holds the platform placeholder twice and the host placeholders once each", () => {
    assert.equal(SOURCE.split("__PLATFORM__").length - 1, 2);
    assert.equal(SOURCE.split("@SITE_HOST@").length - 1, 1);
    assert.equal(SOURCE.split("@WWW_SITE_HOST@").length - 1, 1);
  });

  test("adds only the three globals and writes nothing to the console", async () => {
    const page = openPage();
    assert.deepEqual(page.added.sort(), ["Notification", "VelmoraDesktop", "__qzNotifyClick"]);
    page.run("new Notification('t', {body: 'b'}); VelmoraDesktop.setBadge(1); __qzNotifyClick(1); __qzNotifyClick(9);");
    page.listeners[0].fn({ key: "0", metaKey: true, preventDefault() {} });
    await settle();
    assert.deepEqual(page.consoleCalls, []);
  });
});

describe("hosts", () => {
  const cases = [
    ["site host over https", "https://velmoracampus.com/feed", EVERYTHING],
    ["site host on another port and scheme", "http://velmoracampus.com:8080/", EVERYTHING],
    ["site host typed in capitals", "https://VELMORACAMPUS.COM/", EVERYTHING],
    ["www host on any port", "https://www.velmoracampus.com:8443/a?b#c", EVERYTHING],
    ["localhost over http with a port", "http://localhost:1430/index.html", EVERYTHING],
    ["localhost under a custom scheme", "velmora://localhost/index.html", EVERYTHING],
    ["loopback address", "http://127.0.0.1:5173/", EVERYTHING],
    ["another host", "https://example.com/", NOTHING],
    ["a subdomain other than www", "https://m.velmoracampus.com/", NOTHING],
    ["a host that only ends in the site host", "https://evilvelmoracampus.com/", NOTHING],
    ["a host that starts with the site host", "https://velmoracampus.com.example.net/", NOTHING],
    ["IPv6 loopback", "http://[::1]:8080/", NOTHING],
    ["a file page with no host", "file:///tmp/page.html", NOTHING],
    ["a blank page", "about:blank", NOTHING]
  ];
  for (const [name, url, expected] of cases) {
    test(name, () => {
      const page = openPage({ url });
      assert.deepEqual(installed(page), expected);
    });
  }

  test("an allowed host without the bridge gets nothing", () => {
    assert.deepEqual(installed(openPage({ bridge: null })), NOTHING);
  });
});

describe("PageApi", () => {
  test("is an ordinary property with its members in order", () => {
    const page = openPage();
    const desc = Object.getOwnPropertyDescriptor(page.ctx, "VelmoraDesktop");
    assert.equal(desc.writable, true);
    assert.equal(desc.enumerable, true);
    assert.deepEqual(Object.keys(page.ctx.VelmoraDesktop), ["platform", "info", "setBadge", "setProtected", "attest"]);
    assert.equal(page.ctx.VelmoraDesktop.platform, "mac");
  });

  test("the bridge is taken once: replacing the global later changes nothing", async () => {
    const page = openPage();
    const later = makeBridge();
    page.ctx.__velmoraBridge = later;
    page.run("VelmoraDesktop.setBadge(3); VelmoraDesktop.info(); new Notification('x');");
    page.listeners[0].fn({ key: "+", metaKey: true, preventDefault() {} });
    await settle();
    assert.deepEqual(later.calls, []);
    assert.deepEqual(
      page.bridge.calls.map((c) => c.cmd),
      ["set_badge", "desktop_info", "desktop_notify", "zoom_step"]
    );
  });

  const conversions = [
    // [member, argument source, command, expected record]
    ["setBadge", "2.9", "set_badge", { count: 2 }],
    ["setBadge", "-2.9", "set_badge", { count: -2 }],
    ["setBadge", "-3", "set_badge", { count: -3 }],
    ["setBadge", "'7'", "set_badge", { count: 7 }],
    ["setBadge", "", "set_badge", { count: 0 }],
    ["setBadge", "'word'", "set_badge", { count: 0 }],
    ["setBadge", "NaN", "set_badge", { count: 0 }],
    ["setBadge", "Infinity", "set_badge", { count: 0 }],
    ["setBadge", "2 ** 32 + 5", "set_badge", { count: 5 }],
    ["setBadge", "2 ** 31", "set_badge", { count: -2147483648 }],
    ["setProtected", "'x'", "set_protected", { on: true }],
    ["setProtected", "'false'", "set_protected", { on: true }],
    ["setProtected", "{}", "set_protected", { on: true }],
    ["setProtected", "0", "set_protected", { on: false }],
    ["setProtected", "''", "set_protected", { on: false }],
    ["setProtected", "", "set_protected", { on: false }],
    ["attest", "", "korvat_attest", { nonce: "" }],
    ["attest", "0", "korvat_attest", { nonce: "" }],
    ["attest", "null", "korvat_attest", { nonce: "" }],
    ["attest", "NaN", "korvat_attest", { nonce: "" }],
    ["attest", "false", "korvat_attest", { nonce: "" }],
    ["attest", "''", "korvat_attest", { nonce: "" }],
    ["attest", "123", "korvat_attest", { nonce: "123" }],
    ["attest", "'çağrı-ü'", "korvat_attest", { nonce: "çağrı-ü" }],
    ["info", "'ignored'", "desktop_info", {}]
  ];
  for (const [member, arg, cmd, record] of conversions) {
    test(`${member}(${arg}) sends ${cmd} ${JSON.stringify(record)}`, () => {
      const page = openPage();
      page.run(`VelmoraDesktop.${member}(${arg})`);
      assert.equal(page.bridge.calls.length, 1);
      assert.equal(page.bridge.calls[0].cmd, cmd);
      assert.deepEqual({ ...page.bridge.calls[0].args }, record);
    });
  }

  test("answers pass through, and only info and attest see a failure", async () => {
    const ok = openPage({ bridge: makeBridge((cmd) => (cmd === "desktop_info" ? { platform: "macos" } : "tag")) });
    assert.deepEqual({ ...(await ok.run("VelmoraDesktop.info()")) }, { platform: "macos" });
    assert.equal(await ok.run("VelmoraDesktop.attest('n')"), "tag");
    assert.equal(await ok.run("VelmoraDesktop.setBadge(1)"), "tag");

    const refused = openPage({
      bridge: makeBridge((cmd) => {
        throw new Error(`Command ${cmd} not allowed by ACL`);
      })
    });
    await assert.rejects(refused.run("VelmoraDesktop.info()"), /Command desktop_info not allowed by ACL/);
    await assert.rejects(refused.run("VelmoraDesktop.attest('n')"), /Command korvat_attest not allowed by ACL/);
    assert.equal(await refused.run("VelmoraDesktop.setBadge(4)"), undefined);
    assert.equal(await refused.run("VelmoraDesktop.setProtected(true)"), undefined);
    refused.run("new Notification('t')");
    refused.listeners[0].fn({ key: "-", metaKey: true, preventDefault() {} });
    await settle();  // an unhandled rejection here would fail the run
    assert.equal(refused.bridge.calls.length, 6);
  });
});

describe("Notification", () => {
  const sent = [
    // [name, constructor arguments, record sent, instance title, instance body]
    ["title and body", "'Hi', {body: 'There'}", { title: "Hi", body: "There", id: 1 }, "Hi", "There"],
    ["empty body", "'Hi', {body: ''}", { title: "Hi", body: null, id: 1 }, "Hi", ""],
    ["no options", "'Hi'", { title: "Hi", body: null, id: 1 }, "Hi", undefined],
    ["null options", "'Hi', null", { title: "Hi", body: null, id: 1 }, "Hi", undefined],
    ["missing title", "undefined, {body: 'b'}", { title: "", body: "b", id: 1 }, undefined, "b"],
    ["values turned into text", "42, {body: 7}", { title: "42", body: "7", id: 1 }, 42, 7]
  ];
  for (const [name, args, record, title, body] of sent) {
    test(`sends ${name}`, () => {
      const page = openPage();
      const n = page.run(`new Notification(${args})`);
      assert.deepEqual(page.bridge.calls.map((c) => c.cmd), ["desktop_notify"]);
      assert.deepEqual({ ...page.bridge.calls[0].args }, record);
      assert.equal(n.title, title);
      assert.equal(n.body, body);
    });
  }

  test("sets its fields after sending, in order, and keeps the tag only", () => {
    const page = openPage();
    page.ctx.sentBeforeTitle = () => page.bridge.calls.length;
    const n = page.run(`
      var seen = null;
      function Probe(t, o) { return Reflect.construct(Notification, [t, o], Probe); }
      Probe.prototype = Object.create(Notification.prototype, {
        title: { set(v) { seen = sentBeforeTitle(); Object.defineProperty(this, "title", {value: v, writable: true, enumerable: true}); } }
      });
      new Probe("t", {body: "b", tag: "g", icon: "i.png", silent: true});
    `);
    assert.equal(page.run("seen"), 1);
    assert.deepEqual(Object.keys(n), ["title", "body", "tag", "onclick", "onclose", "onerror", "onshow"]);
    assert.equal(n.tag, "g");
    assert.deepEqual([n.onclick, n.onclose, n.onerror, n.onshow], [null, null, null, null]);
    assert.deepEqual(Object.keys(page.bridge.calls[0].args), ["title", "body", "id"]);
  });

  test("ids count up from 1 in each document", () => {
    const first = openPage();
    first.run("new Notification('a'); new Notification('b'); new Notification('c')");
    assert.deepEqual(first.bridge.calls.map((c) => c.args.id), [1, 2, 3]);
    const reloaded = openPage();
    reloaded.run("new Notification('a')");
    assert.deepEqual(reloaded.bridge.calls.map((c) => c.args.id), [1]);
  });

  test("static members, shared methods and the global property", async () => {
    const page = openPage();
    const desc = Object.getOwnPropertyDescriptor(page.ctx, "Notification");
    assert.deepEqual([desc.writable, desc.configurable, desc.enumerable], [true, true, false]);
    const perm = Object.getOwnPropertyDescriptor(page.ctx.Notification, "permission");
    assert.equal(typeof perm.get, "function");
    assert.equal(perm.set, undefined);
    assert.equal(page.run("Notification.permission"), "granted");
    page.run("Notification.permission = 'denied'");
    assert.throws(() => page.run("'use strict'; Notification.permission = 'denied'"), { name: "TypeError" });
    assert.equal(page.run("Notification.permission"), "granted");
    assert.equal(page.run("Notification.maxActions"), 0);
    for (const method of ["close", "addEventListener", "removeEventListener"]) {
      assert.equal(page.run(`new Notification('x').${method}('click', function () {})`), undefined, method);
    }

    page.run("var answers = []; var p = Notification.requestPermission(function (a) { answers.push(a); });");
    assert.deepEqual([...page.run("answers")], ["granted"]);  // called at once, before any await
    assert.equal(await page.run("p"), "granted");
    assert.equal(await page.run("Notification.requestPermission()"), "granted");
    assert.equal(await page.run("Notification.requestPermission('not a function')"), "granted");
    assert.equal(page.run("Notification.permission"), "granted");
  });
});

describe("click routing", () => {
  // Makes `count` notifications whose onclick records its id.
  function withNotifications(count) {
    const page = openPage();
    page.run(`
      var clicked = [];
      for (var i = 1; i <= ${count}; i++) {
        (function (n, id) { n.onclick = function (e) { clicked.push([id, this === n, e.target === n]); }; })(
          new Notification("n" + i), i);
      }`);
    return page;
  }
  const clickedIds = (page) => [...page.run("clicked")].map((entry) => entry[0]);

  test("a click calls onclick once, as a method, with the instance as target", () => {
    const page = withNotifications(1);
    page.run("__qzNotifyClick(1); __qzNotifyClick(1)");
    assert.deepEqual([...page.run("clicked")].map((e) => [...e]), [[1, true, true]]);
  });

  test("the 51st notification evicts the lowest id", () => {
    const page = withNotifications(51);
    for (let id = 1; id <= 51; id++) page.run(`__qzNotifyClick(${id})`);
    assert.deepEqual(clickedIds(page), Array.from({ length: 50 }, (_, i) => i + 2));
  });

  test("one entry is evicted per construction", () => {
    const page = withNotifications(60);
    for (let id = 1; id <= 60; id++) page.run(`__qzNotifyClick(${id})`);
    assert.deepEqual(clickedIds(page), Array.from({ length: 50 }, (_, i) => i + 11));
  });

  test("a throwing onclick is dropped and leaves no entry", () => {
    const page = openPage();
    page.run("var runs = 0; var n = new Notification('x'); n.onclick = function () { runs++; throw new Error('site'); };");
    assert.doesNotThrow(() => page.run("__qzNotifyClick(1)"));
    page.run("__qzNotifyClick(1)");
    assert.equal(page.run("runs"), 1);
  });

  test("unknown ids, text ids and a missing onclick", () => {
    const page = withNotifications(2);
    page.run("__qzNotifyClick(99); __qzNotifyClick(0); __qzNotifyClick('2'); __qzNotifyClick(1)");
    assert.deepEqual(clickedIds(page), [2, 1]);
    page.run("var quiet = new Notification('no handler'); quiet.onclick = 'not a function';");
    assert.doesNotThrow(() => page.run("__qzNotifyClick(3)"));
  });
});

describe("zoom keys", () => {
  const KEYS = [
    ["+", 1],
    ["=", 1],
    ["*", 1],
    ["-", -1],
    ["_", -1],
    ["0", 0],
    ["a", null],
    ["1", null],
    ["Enter", null],
    ["constructor", null],
    ["toString", null]
  ];
  const MODIFIERS = [];
  for (let bits = 0; bits < 16; bits++) {
    MODIFIERS.push({ metaKey: !!(bits & 1), ctrlKey: !!(bits & 2), altKey: !!(bits & 4), shiftKey: !!(bits & 8) });
  }
  const PLATFORMS = [
    ["mac", MAC, (m) => m.metaKey && !m.ctrlKey && !m.altKey],
    ["another platform", OTHER, (m) => m.ctrlKey && !m.metaKey && !m.altKey]
  ];

  test("one capture-phase keydown handler", () => {
    const page = openPage();
    assert.equal(page.listeners.length, 1);
    assert.equal(page.listeners[0].type, "keydown");
    assert.equal(page.listeners[0].capture, true);
  });

  for (const [platformName, platform, held] of PLATFORMS) {
    for (const [key, dir] of KEYS) {
      test(`${platformName}: key ${JSON.stringify(key)}`, () => {
        const page = openPage({ platform });
        for (const mods of MODIFIERS) {
          const label = JSON.stringify(mods);
          const before = page.bridge.calls.length;
          const event = { key, ...mods, prevented: 0, stopped: 0 };
          event.preventDefault = () => event.prevented++;
          event.stopPropagation = event.stopImmediatePropagation = () => event.stopped++;
          page.listeners[0].fn(event);
          const matches = dir !== null && held(mods);
          assert.equal(event.prevented, matches ? 1 : 0, label);
          assert.equal(event.stopped, 0, label);
          const sent = page.bridge.calls.slice(before);
          assert.deepEqual(
            sent.map((c) => [c.cmd, { ...c.args }]),
            matches ? [["zoom_step", { dir }]] : [],
            label
          );
        }
      });
    }
  }

  test("each auto-repeated keydown sends one more step", () => {
    const page = openPage();
    for (let i = 0; i < 3; i++) page.listeners[0].fn({ key: "*", metaKey: true, repeat: i > 0, preventDefault() {} });
    assert.deepEqual(page.bridge.calls.map((c) => c.args.dir), [1, 1, 1]);
  });
});

describe("the exception guard", () => {
  test("a failure midway keeps what was installed before it and throws nothing", () => {
    const page = openPage({
      before: (ctx) =>
        Object.defineProperty(ctx, "Notification", { value: "native", writable: false, configurable: false })
    });
    assert.deepEqual(installed(page), { api: true, click: true, notification: true, keys: false });
    assert.equal(page.ctx.Notification, "native");
  });
});
