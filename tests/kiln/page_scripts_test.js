// Runs the page scripts in a bare JavaScript context with a fake window:
// the bridge object, link clicks and the alert/confirm replacements.
"use strict";
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const vm = require("node:vm");

const scripts = JSON.parse(execFileSync(process.argv[2], { encoding: "utf8" }));

function makePage({ address = "kiln://localhost/index.html", framed = false } = {}) {
  const posted = [];
  const listeners = [];
  const page = {
    URL,
    location: new URL(address),
    console,
    crypto: globalThis.crypto,
    __KILN_TRANSPORT__: { post: (text) => posted.push(JSON.parse(text)) },
    addEventListener: (type, fn, capture) => listeners.push({ type, fn, capture: !!capture }),
  };
  page.window = page;
  page.top = framed ? {} : page;
  vm.createContext(page);
  for (const s of scripts) vm.runInContext(s, page);
  page.click = (link, keys = {}) => {
    const ev = {
      target: { tagName: "A", href: link.href, target: link.target || "", parentElement: null },
      button: 0, altKey: false, metaKey: false, ctrlKey: false, shiftKey: false, ...keys,
      defaultPrevented: false,
      preventDefault() { this.defaultPrevented = true; },
    };
    for (const phase of [true, false])
      for (const l of listeners) if (l.type === "click" && l.capture === phase) l.fn(ev);
    return ev;
  };
  return { page, posted };
}

async function main() {
  {
    const { page, posted } = makePage();
    const k = page.__KILN__;
    assert.equal(k.windowLabel, "main");
    const answered = k.invoke("greet", { name: "Ada" });
    const refused = k.invoke("plugin:app|name");
    assert.equal(posted.length, 2);
    assert.deepEqual(posted[0].args, { name: "Ada" });
    assert.equal(posted[1].cmd, "plugin:app|name");
    assert.deepEqual(posted[1].args, {});
    k.__reply(posted[0].id, true, "Hello, Ada");
    k.__reply(posted[1].id, false, "Command plugin:app|name not allowed by ACL");
    assert.equal(await answered, "Hello, Ada");
    await assert.rejects(refused, (e) => e === "Command plugin:app|name not allowed by ACL");

    const seen = [];
    const once = k.transformCallback((p) => seen.push(["once", p]), true);
    const many = k.transformCallback((p) => seen.push(["many", p]));
    assert.notEqual(once, many);
    k.__call(once, 1);
    k.__call(once, 2);
    k.__call(many, 3);
    k.unregisterCallback(many);
    k.__call(many, 4);
    assert.deepEqual(seen, [["once", 1], ["many", 3]]);
    assert.throws(() => { page.__KILN__ = {}; });
  }
  {
    // A new-window link goes to the link opener, and to nothing before it.
    const { page, posted } = makePage();
    const ev = page.click({ href: "https://example.com/", target: "_blank" });
    assert.ok(ev.defaultPrevented);
    assert.deepEqual(posted.map((m) => [m.cmd, m.args.url]), [["plugin:opener|open_url", "https://example.com/"]]);
  }
  {
    const { page, posted } = makePage();
    assert.ok(page.click({ href: "https://example.com/a" }, { ctrlKey: true }).defaultPrevented);
    assert.ok(page.click({ href: "mailto:x@example.com" }, { shiftKey: true }).defaultPrevented);
    assert.deepEqual(posted.map((m) => [m.cmd, m.args.url]), [
      ["plugin:opener|open_url", "https://example.com/a"],
      ["plugin:opener|open_url", "mailto:x@example.com"],
    ]);
  }
  {
    const { page, posted } = makePage();
    const left_alone = [
      [{ href: "https://example.com/" }, {}],
      [{ href: "https://example.com/" }, { ctrlKey: true, altKey: true }],
      [{ href: "https://example.com/" }, { ctrlKey: true, metaKey: true }],
      [{ href: "https://example.com/" }, { ctrlKey: true, button: 1 }],
      [{ href: "ftp://example.com/" }, { ctrlKey: true }],
      [{ href: "file:///etc/passwd", target: "_blank" }, {}],
    ];
    for (const [link, keys] of left_alone) assert.equal(page.click(link, keys).defaultPrevented, false);
    assert.equal(posted.length, 0);
  }
  // Another origin, a look-alike host or a frame gets no bridge.
  for (const where of [{ address: "http://127.0.0.2:8765/evil.html" }, { address: "kiln://localhost.evil.net/" },
                       { address: "kiln://localhost/index.html", framed: true }]) {
    const { page } = makePage(where);
    assert.equal(page.__KILN__, undefined, JSON.stringify(where));
  }
  {
    const { page, posted } = makePage();
    assert.equal(page.alert("Fehler"), undefined);  // does not wait
    const answer = page.confirm("Sicher?");
    assert.deepEqual(posted.map((m) => [m.cmd, m.args.message]), [
      ["plugin:dialog|message", "Fehler"],
      ["plugin:dialog|confirm", "Sicher?"],
    ]);
    page.__KILN__.__reply(posted[1].id, true, false);
    assert.equal(await answer, false);
  }
  console.log("page scripts: all checks passed");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
