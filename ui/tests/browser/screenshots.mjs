// Loads the built page in headless Chromium with a fake desktop bridge and a
// fake cloud, and takes screenshots of the main screens. Fails when a page
// throws or renders nothing.
//   TALVIK_UI_DIST        built page folder (default: dist)
//   TALVIK_ARTIFACTS_DIR  where the screenshots go (default: ../build/artifacts)
//   TALVIK_CHROMIUM       browser executable (default: /usr/bin/chromium)
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const uiDir = path.resolve(import.meta.dirname, "../..");
const distDir = path.resolve(uiDir, process.env.TALVIK_UI_DIST ?? "dist");
const artifactsDir = path.resolve(uiDir, process.env.TALVIK_ARTIFACTS_DIR ?? "../build/artifacts", "ui-screenshots");
const browserPath = process.env.TALVIK_CHROMIUM ?? "/usr/bin/chromium";
const cloudOrigin = "https://qvtalvikcloudproject.supabase.co";
const storageKey = "sb-qvtalvikcloudproject-auth-token";

if (!fs.existsSync(path.join(distDir, "index.html"))) {
  console.error(`No built page in ${distDir}; build the ui first (npm run build or the talvik_ui target).`);
  process.exit(1);
}
fs.mkdirSync(artifactsDir, { recursive: true });

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".icns": "image/png",
};

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let file = path.normalize(path.join(distDir, decodeURIComponent(url.pathname)));
    if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(distDir, "index.html");
    }
    res.writeHead(200, { "content-type": contentTypes[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its scripts: the desktop shell's bridge, answering
// the program's commands with fixed data.
function fakeBridge() {
  const answers = {
    "plugin:app|version": "1.1.4",
    "plugin:updater|check": null,
    check_model_status: true,
    get_platform_modifier_label: "Alt",
    get_current_shortcut: "Default",
    get_history: [
      { id: "1", text: "Das ist ein Test mit CloudWiFi.", timestamp: Date.UTC(2026, 11, 16, 8, 0), duration_ms: 4200, word_count: 6 },
    ],
    get_vocab: "CloudWiFi, Kubernetes",
    get_indicator_position: "top-left",
    get_input_devices: [{ name: "Eingebautes Mikrofon", is_default: true }],
    get_selected_input_device: "default",
    get_user_stats: { total_recordings: 3, total_duration_ms: 12000, total_words: 120, time_saved_seconds: 600, level: 2, xp: 60, next_level_xp: 300 },
    ...window.__fakeAnswers,
  };
  const callbacks = new Map();
  const listeners = new Map();
  let nextId = 1;
  window.__fakeCalls = [];
  window.__KILN__ = {
    windowLabel: location.pathname === "/recording-indicator" ? "recording-indicator" : "main",
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    async invoke(cmd, args = {}) {
      window.__fakeCalls.push(cmd);
      if (cmd === "plugin:event|listen") {
        const id = nextId++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return id;
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId);
        return null;
      }
      return cmd in answers ? answers[cmd] : null;
    },
  };
  window.__emit = (event, payload) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
}

function base64url(value) {
  return Buffer.from(JSON.stringify(value)).toString("base64url");
}

const user = {
  id: "00000000-0000-4000-8000-000000000001",
  aud: "authenticated",
  role: "authenticated",
  email: "ada@example.org",
  user_metadata: {},
  app_metadata: {},
  created_at: "2026-01-01T00:00:00Z",
};
const session = {
  access_token: `${base64url({ alg: "HS256", typ: "JWT" })}.${base64url({ sub: user.id, exp: 4102444800, role: "authenticated" })}.sig`,
  refresh_token: "refresh",
  token_type: "bearer",
  expires_in: 3600,
  expires_at: 4102444800,
  user,
};

async function routeCloud(route, cloud = {}) {
  const url = new URL(route.request().url());
  const json = (body, status = 200) =>
    route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body), headers: { "access-control-allow-origin": "*" } });
  if (route.request().method() === "OPTIONS") {
    return route.fulfill({
      status: 204,
      headers: {
        "access-control-allow-origin": "*",
        "access-control-allow-headers": "*",
        "access-control-allow-methods": "GET,POST,PUT,PATCH,DELETE",
      },
    });
  }
  if (url.pathname === "/auth/v1/user") return json(user);
  if (url.pathname === "/rest/v1/vocabulary") {
    return json((cloud.words ?? ["CloudWiFi", "Kubernetes"]).map((word) => ({ word })));
  }
  if (url.pathname === "/functions/v1/get-legal-content" && cloud.legal) return json(cloud.legal);
  if (url.pathname === "/rest/v1/profiles") return json({ trees_planted: 3, total_minutes_recorded: 50 });
  return json({ message: "not found" }, 404);
}

async function check(page, name, errors) {
  await page.waitForTimeout(300);
  const text = (await page.locator("#root").innerText()).trim();
  const children = await page.locator("#root > *").count();
  if (children === 0) throw new Error(`${name}: the page rendered nothing`);
  if (errors.length > 0) throw new Error(`${name}: the page threw: ${errors.join("; ")}`);
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
  console.log(`${name}: ok (${text.split("\n")[0] || "graphic"})`);
}

async function newPage(context, origin, { signedIn, answers = {}, cloud = {} }) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript((extra) => {
    window.__fakeAnswers = extra;
  }, answers);
  await page.addInitScript(fakeBridge);
  await page.addInitScript(
    ({ key, value }) => {
      if (value) localStorage.setItem(key, value);
      else localStorage.removeItem(key);
    },
    { key: storageKey, value: signedIn ? JSON.stringify(session) : null },
  );
  await page.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(origin)) return route.continue();
    if (url.startsWith(cloudOrigin)) return routeCloud(route, cloud);
    return route.abort();
  });
  return { page, errors };
}

// What Tab can reach: the controls of a view, without hidden form mirrors.
const CONTROLS = ["button", "input", "textarea", "select", "a[href]", "[tabindex]"]
  .map((s) => `${s}:not([tabindex="-1"]):not([aria-hidden="true"]):not([type="hidden"])`)
  .join(", ");

// The last control of a view in document order, leaving out the panel's own
// close button, which sits at its top.
function lastControl(view) {
  return view
    .locator(CONTROLS)
    .filter({ hasNot: view.page().locator(".sr-only", { hasText: "Close" }) })
    .last();
}

// Wheels the mouse over the view, as a user would, until the target lies
// wholly inside the window and every box that clips it, and a click at its
// centre hits it. Fails when the wheel cannot bring it there.
async function reach(page, name, view, target) {
  // What keeps the target from sight, or "" once it is in sight.
  const hindrance = () =>
    target.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const what = (node) => `${node.tagName.toLowerCase()}.${String(node.className).split(" ").slice(0, 4).join(".")}`;
      if (r.width === 0 || r.height === 0) return "it has no size";
      const inside = (box) => r.top >= box.top - 1 && r.bottom <= box.bottom + 1 && r.left >= box.left - 1 && r.right <= box.right + 1;
      const at = `at ${Math.round(r.top)}..${Math.round(r.bottom)}`;
      if (!inside({ top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth })) return `it lies outside the window, ${at}`;
      for (let up = el.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if ((style.overflowX !== "visible" || style.overflowY !== "visible") && !inside(up.getBoundingClientRect())) {
          return `${what(up)} clips it, ${at}`;
        }
      }
      // A disabled button lets the pointer through; it must be seen all the same.
      const pointer = el.style.pointerEvents;
      el.style.pointerEvents = "auto";
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      el.style.pointerEvents = pointer;
      if (hit === null || !(hit === el || el.contains(hit))) return `${hit ? what(hit) : "nothing"} covers it, ${at}`;
      return "";
    });
  await target.waitFor({ state: "attached", timeout: 30000 });
  const box = await view.boundingBox();
  const { width, height } = page.viewportSize();
  const top = Math.max(box.y, 0);
  const bottom = Math.min(box.y + box.height, height);
  await page.mouse.move(Math.min(Math.max(box.x + box.width / 2, 1), width - 1), (top + bottom) / 2);
  for (let i = 0; i < 80 && (await hindrance()) !== ""; i++) {
    await page.mouse.wheel(0, 120);
    await page.waitForTimeout(40);
  }
  const left = await hindrance();
  if (left !== "") {
    const label = await target.evaluate((el) => (el.innerText || el.getAttribute("aria-label") || el.tagName).trim().slice(0, 40));
    throw new Error(`${name}: the wheel does not bring "${label}" into sight in the ${width} x ${height} window: ${left}`);
  }
}

const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "talvik-ui-chromium-"));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: browserPath,
  headless: true,
  viewport: { width: 710, height: 970 },
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

let failed = false;
try {
  {
    const { page, errors } = await newPage(context, origin, { signedIn: false });
    await page.goto(`${origin}/`);
    await page.getByText("Willkommen bei talvik").waitFor({ timeout: 30000 });
    await page.getByText("Anmelden", { exact: true }).first().waitFor({ timeout: 30000 });
    await check(page, "sign-in", errors);
    await page.close();
  }
  {
    const { page, errors } = await newPage(context, origin, { signedIn: true });
    await page.goto(`${origin}/`);
    await page.getByText("Bereit").waitFor({ timeout: 30000 });
    await page.getByText("Das ist ein Test mit CloudWiFi.").waitFor({ timeout: 30000 });
    await page.evaluate(() => window.__emit("transcription-success", "Hallo aus dem Browser-Test"));
    await page.getByText("Text eingefügt").waitFor({ timeout: 30000 });
    await check(page, "main", errors);

    await page.getByLabel("Einstellungen").click();
    await page.getByText("Eigenes Wörterbuch").waitFor({ timeout: 30000 });
    await page.getByText("Kubernetes").waitFor({ timeout: 30000 });
    await page.waitForTimeout(600);
    await check(page, "settings", errors);
    await page.getByRole("tab", { name: "Erweitert" }).click();
    await page.getByText("Aktuell: Standard (Alt+Q)").waitFor({ timeout: 30000 });
    await check(page, "settings-advanced", errors);

    // Shortcut capture: a bare Enter or Space is refused with a hint, Escape
    // ends the capture inside the sheet, Tab leaves it for the next control.
    const settingsSheet = page.getByRole("dialog", { name: "Einstellungen" });
    const recordRow = settingsSheet.getByTestId("shortcut-record");
    const capturing = recordRow.getByText("Taste drücken...");
    await recordRow.getByRole("button", { name: "Eigener Shortcut" }).click();
    await capturing.waitFor({ timeout: 30000 });
    for (const key of ["Enter", "Space"]) {
      await page.keyboard.press(key);
      await recordRow.getByText("nur F1 bis F12 gehen allein").waitFor({ timeout: 30000 });
      if (!(await capturing.isVisible())) throw new Error(`capture: ${key} ended the capture`);
    }
    await page.keyboard.press("Escape");
    await capturing.waitFor({ state: "detached", timeout: 30000 });
    if (!(await settingsSheet.isVisible())) throw new Error("capture: Escape closed the settings sheet");
    await recordRow.getByRole("button", { name: "Eigener Shortcut" }).click();
    await capturing.waitFor({ timeout: 30000 });
    await page.keyboard.press("Tab");
    await capturing.waitFor({ state: "detached", timeout: 30000 });
    const focusedText = await page.evaluate(() => document.activeElement?.textContent ?? "");
    if (focusedText === "Eigener Shortcut") throw new Error("capture: Tab kept the focus on the capture button");
    const calls = await page.evaluate(() => window.__fakeCalls);
    if (calls.includes("update_shortcut")) throw new Error("capture: a refused or cancelled capture stored a shortcut");

    // Escape while correcting a history entry ends the edit, not the sheet.
    await settingsSheet.getByRole("tab", { name: "Verlauf" }).click();
    await settingsSheet.getByLabel("Bearbeiten").first().click();
    const historyEditor = settingsSheet.getByRole("textbox", { name: "Text bearbeiten" });
    await historyEditor.waitFor({ timeout: 30000 });
    await page.keyboard.press("Escape");
    await historyEditor.waitFor({ state: "detached", timeout: 30000 });
    if (!(await settingsSheet.isVisible())) throw new Error("history: Escape closed the settings sheet");
    await page.close();
  }
  {
    const { page, errors } = await newPage(context, origin, { signedIn: true });
    await page.goto(`${origin}/`);
    await page.getByText("Das ist ein Test mit CloudWiFi.").waitFor({ timeout: 30000 });
    const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

    // Edit hands the focus to a named editor and gets it back when editing ends.
    await page.getByLabel("Bearbeiten").click();
    const editor = page.getByRole("textbox", { name: "Text bearbeiten" });
    await editor.waitFor({ timeout: 30000 });
    if (!(await focused(editor))) throw new Error("edit: the editor did not get the focus");
    const gap = await page.getByRole("button", { name: "Speichern" }).evaluate((button) => {
      const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
      let node = walker.nextNode();
      while (node && !node.textContent.includes("S")) node = walker.nextNode();
      const range = document.createRange();
      const at = node.textContent.indexOf("S");
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      return range.getBoundingClientRect().left - button.querySelector("svg").getBoundingClientRect().right;
    });
    if (gap < 2) throw new Error(`edit: " Speichern" touches its icon (${gap} px apart)`);
    await check(page, "edit", errors);
    await page.getByLabel("Abbrechen").click();
    if (!(await focused(page.getByLabel("Bearbeiten")))) throw new Error("edit: the focus did not return to Bearbeiten");

    // The legal sheet's body ends 2.5rem above the window's edge.
    await page.getByText("Rechtliches").click();
    await page.getByText("Rechtliche Hinweise").waitFor({ timeout: 30000 });
    const bodyGap = () =>
      page.evaluate(() => window.innerHeight - document.querySelector('[data-testid="legal-body"]').getBoundingClientRect().bottom);
    try {
      await page.waitForFunction(
        () => {
          const body = document.querySelector('[data-testid="legal-body"]');
          return body && Math.abs(window.innerHeight - body.getBoundingClientRect().bottom - 40) < 0.5;
        },
        null,
        { timeout: 10000 },
      );
    } catch {
      throw new Error(`legal: the body ends ${await bodyGap()} px above the bottom, not 40`);
    }
    await check(page, "legal", errors);
    await page.keyboard.press("Escape");
    await page.getByText("Rechtliche Hinweise").waitFor({ state: "detached", timeout: 30000 });

    // The update-required overlay keeps the focus; nothing behind it opens.
    await page.evaluate(() => window.__emit("app-update-required", ""));
    const overlay = page.getByRole("dialog", { name: "Update Required" });
    await overlay.waitFor({ timeout: 30000 });
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      if (!(await overlay.evaluate((el) => el.contains(document.activeElement)))) {
        throw new Error(`update-required: Tab ${i + 1} left the overlay for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
      }
    }
    await page.getByLabel("Einstellungen").click({ force: true, timeout: 2000 }).catch(() => {});
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    if ((await page.getByRole("dialog", { name: "Einstellungen" }).count()) > 0) {
      throw new Error("update-required: the settings sheet opened behind the overlay");
    }
    await check(page, "update-required", errors);
    await page.close();
  }
  {
    // At the main window's minimum size each view scrolls to its last control.
    const history = Array.from({ length: 12 }, (_, i) => ({
      id: String(i + 1),
      text: `Diktat Nummer ${i + 1}, mit genug Text, dass die Liste länger wird als das Fenster.`,
      timestamp: Date.UTC(2026, 11, 16, 8, i),
      duration_ms: 4200,
      word_count: 14,
    }));
    const words = Array.from({ length: 60 }, (_, i) => `Fachbegriff${i + 1}`);
    const legalText = (name) =>
      Array.from({ length: 25 }, (_, i) => `## ${name} ${i + 1}\n\nText des Abschnitts ${i + 1}.`).join("\n\n") + `\n\nEnde: ${name}`;
    const legal = { impressum: legalText("Impressum"), privacy: legalText("Datenschutz"), terms: legalText("AGB") };
    const minimum = { width: 700, height: 500 };

    {
      const { page, errors } = await newPage(context, origin, { signedIn: false });
      await page.setViewportSize(minimum);
      await page.goto(`${origin}/`);
      await page.getByText("Willkommen bei talvik").waitFor({ timeout: 30000 });
      await reach(page, "min-size sign-in", page.locator("#root"), lastControl(page.locator("#root")));
      await check(page, "min-size-sign-in", errors);
      await page.close();
    }

    const { page, errors } = await newPage(context, origin, { signedIn: true, answers: { get_history: history }, cloud: { words, legal } });
    await page.setViewportSize(minimum);
    await page.goto(`${origin}/`);
    await page.getByText("Bereit").waitFor({ timeout: 30000 });
    await page.getByText("Diktat Nummer 1,").waitFor({ timeout: 30000 });
    await reach(page, "min-size main", page.locator("#root"), lastControl(page.locator("#root")));
    await check(page, "min-size-main", errors);
    const closeSheet = async (sheet) => {
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached", timeout: 30000 });
    };

    await page.getByLabel("Einstellungen").click();
    const settings = page.getByRole("dialog", { name: "Einstellungen" });
    for (const [tab, shown] of [["Wörterbuch", "Fachbegriff60"], ["Verlauf", "Diktat Nummer 12,"], ["Erweitert", "Mikrofon"]]) {
      await settings.getByRole("tab", { name: tab }).click();
      const panel = settings.getByRole("tabpanel");
      await panel.getByText(shown).first().waitFor({ timeout: 30000 });
      await reach(page, `min-size settings ${tab}`, settings, lastControl(panel));
    }
    await check(page, "min-size-settings", errors);
    await closeSheet(settings);

    await page.getByLabel("Profil").click();
    const profile = page.getByRole("dialog", { name: "Profil" });
    await reach(page, "min-size profile dashboard", profile, profile.getByText("Dein Wald"));
    await reach(page, "min-size profile dashboard", profile, profile.getByText("Alle 15 Minuten Diktierzeit pflanzen wir einen Baum für dich."));
    await check(page, "min-size-profile-dashboard", errors);
    await profile.getByRole("tab", { name: "Account" }).click();
    const deleteAccount = profile.getByRole("button", { name: "Konto endgültig löschen" });
    await reach(page, "min-size profile account", profile, deleteAccount);
    if ((await lastControl(profile).textContent()) !== "Konto endgültig löschen") {
      throw new Error("min-size profile account: the deletion is no longer the account tab's last control");
    }
    await deleteAccount.click({ timeout: 5000 });
    await page.waitForFunction(() => window.__fakeCalls.includes("plugin:dialog|ask"), null, { timeout: 10000 });
    await check(page, "min-size-profile-account", errors);
    await closeSheet(profile);

    await page.getByRole("button", { name: "Feedback & Bugs" }).click();
    const feedback = page.getByRole("dialog", { name: "Feedback senden" });
    await reach(page, "min-size feedback", feedback, lastControl(feedback));
    await check(page, "min-size-feedback", errors);
    await closeSheet(feedback);

    await page.getByText("Rechtliches").click();
    const legalSheet = page.getByRole("dialog", { name: "Rechtliche Hinweise" });
    for (const [tab, last] of [["Impressum", "Ende: Impressum"], ["Datenschutz", "Ende: Datenschutz"], ["AGB", "Ende: AGB"]]) {
      await legalSheet.getByRole("tab", { name: tab }).click();
      await reach(page, `min-size legal ${tab}`, legalSheet, legalSheet.getByRole("tabpanel").getByText(last));
    }
    await check(page, "min-size-legal", errors);
    await closeSheet(legalSheet);

    // A correction with many new words opens the dialog that offers them.
    await page.getByLabel("Bearbeiten").click();
    const corrected = Array.from({ length: 14 }, (_, i) => `Neuwort${String.fromCharCode(97 + i)}`).join(" ");
    await page.getByRole("textbox", { name: "Text bearbeiten" }).fill(corrected);
    await page.getByRole("button", { name: "Speichern" }).click();
    const learn = page.getByRole("dialog", { name: "Wörterbuch erweitern" });
    await reach(page, "min-size learn words", learn, lastControl(learn));
    await check(page, "min-size-learn-words", errors);
    await closeSheet(learn);

    await page.evaluate(() => window.__emit("app-update-required", ""));
    const overlay = page.getByRole("dialog", { name: "Update Required" });
    await overlay.waitFor({ timeout: 30000 });
    await reach(page, "min-size update required", overlay, lastControl(overlay));
    await check(page, "min-size-update-required", errors);
    await page.close();
  }
  {
    const { page, errors } = await newPage(context, origin, { signedIn: false });
    await page.setViewportSize({ width: 120, height: 56 });
    await page.goto(`${origin}/recording-indicator`);
    await page.waitForFunction(() => window.__fakeCalls.filter((c) => c === "plugin:event|listen").length >= 3);
    await page.evaluate(() => {
      window.__emit("recording-mode", "standard");
      window.__emit("indicator-status", "recording");
      for (const level of [800, 2500, 4000, 5000, 3000, 1200]) window.__emit("audio-level", level);
    });
    await check(page, "indicator", errors);
    await page.evaluate(() => window.__emit("indicator-status", "optimizing"));
    await page.getByText("Optimieren").waitFor({ timeout: 30000 });
    // A turning ring in the mode's colour (red-400) with a transparent top.
    const ring = await page.locator(".animate-spin").evaluate((el) => {
      const style = getComputedStyle(el);
      return { top: style.borderTopColor, right: style.borderRightColor, width: style.borderTopWidth, animation: style.animationName };
    });
    const expectedRing = { top: "rgba(0, 0, 0, 0)", right: "rgb(248, 113, 113)", width: "2px", animation: "spin" };
    if (JSON.stringify(ring) !== JSON.stringify(expectedRing)) {
      throw new Error(`indicator: spinner ${JSON.stringify(ring)}, expected ${JSON.stringify(expectedRing)}`);
    }
    await check(page, "indicator-processing", errors);
    await page.close();
  }
} catch (error) {
  failed = true;
  console.error(String(error?.stack ?? error));
} finally {
  await context.close();
  server.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
console.log(`screenshots in ${artifactsDir}`);
process.exit(failed ? 1 : 0);
