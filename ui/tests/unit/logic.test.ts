import { describe, expect, it } from "vitest";
import { joinClassNames } from "@/lib/utils";
import { findNewWords, isLearnableWord, STOP_WORDS } from "@/features/vocabulary/word-learning";
import { captureShortcut, shortcutLabel, type KeyPress } from "@/features/settings/shortcut-labels";
import { forestProgress, levelProgress, passwordProblem, timeSaved } from "@/features/profile/profile-numbers";
import { barsFromHistory, levelFromPayload, pushLevel } from "@/features/status/indicator-levels";
import { initialRecordingState, nextRecordingState, type RecordingEvent } from "@/features/status/use-recording-status";

describe("joinClassNames", () => {
  it.each([
    [["px-2", false, undefined, "px-4"], "px-4"],
    [["p-4", ["text-sm", { hidden: false, block: true }]], "p-4 text-sm block"],
    [["h-10 px-4", "h-8"], "px-4 h-8"],
    [["bg-background", "bg-slate-900"], "bg-slate-900"],
    [["max-w-lg", "w-[300px]"], "max-w-lg w-[300px]"],
  ])("%j gives %s", (inputs, expected) => {
    expect(joinClassNames(...(inputs as Parameters<typeof joinClassNames>))).toBe(expected);
  });
});

describe("findNewWords", () => {
  it("offers only the new learnable word of a correction", () => {
    expect(findNewWords("Das ist ein test.", "Das ist ein Test mit CloudWiFi.")).toEqual([
      { word: "cloudwifi", original: "CloudWiFi" },
    ]);
  });

  it("offers a repeated word once, in the form of its first occurrence", () => {
    expect(findNewWords("", "Kubernetes und kubernetes, KUBERNETES!")).toEqual([
      { word: "kubernetes", original: "Kubernetes" },
    ]);
  });

  it("strips the listed punctuation at both ends but keeps others", () => {
    expect(findNewWords("", '("Hallo")? it\'s [klammer] „zitat“')).toEqual([
      { word: "hallo", original: "Hallo" },
      { word: "it's", original: "it's" },
      { word: "[klammer]", original: "[klammer]" },
      { word: "„zitat“", original: "„zitat“" },
    ]);
  });

  it("never offers single letters, digits, @ or / inside, or pure punctuation", () => {
    expect(findNewWords("", "x 3D 2024 ada@home a/b ... --- ?!")).toEqual([]);
  });

  it("keeps order of first occurrence and ignores words of the old text in any case", () => {
    expect(findNewWords("Alpha beta", "ALPHA Gamma Beta Delta")).toEqual([
      { word: "gamma", original: "Gamma" },
      { word: "delta", original: "Delta" },
    ]);
  });

  it("splits on any Unicode white space", () => {
    expect(findNewWords("", "eins\u00a0zwei\u2003drei\nvier").map((c) => c.word)).toEqual([
      "eins",
      "zwei",
      "drei",
      "vier",
    ]);
  });

  it("splits at exactly the characters with the White_Space property", () => {
    const cases: [string, string, string[]][] = [
      ["next line U+0085 splits", "eins\u0085zwei", ["eins", "zwei"]],
      ["narrow no-break U+202F splits", "eins\u202fzwei", ["eins", "zwei"]],
      ["byte order mark U+FEFF does not", "eins\ufeffzwei", ["eins\ufeffzwei"]],
      ["zero width space U+200B does not", "eins\u200bzwei", ["eins\u200bzwei"]],
    ];
    for (const [name, text, words] of cases) {
      expect(findNewWords("", text).map((c) => c.word), name).toEqual(words);
    }
  });
});

describe("isLearnableWord", () => {
  it.each([
    ["ab", true],
    ["a", false],
    ["a".repeat(32), true],
    ["a".repeat(33), false],
    ["mit", false],
    ["während", false],
    ["the", false],
    ["3d", false],
    ["a@b", false],
    ["a/b", false],
    ["a\\b", false],
    ["c#", false],
    ["ßß", true],
    ["éé", true],
    ["日本", false],
    ["--", false],
  ])("%s -> %s", (word, expected) => {
    expect(isLearnableWord(word)).toBe(expected);
  });

  it("holds the 78 distinct stop words", () => {
    expect(STOP_WORDS.size).toBe(78);
  });
});

describe("shortcut labels", () => {
  it.each([
    ["record", "Default", "Standard (Alt+Q)"],
    ["translate", "Default", "Standard (Alt+W)"],
    ["translate", "Option+W", "Standard (Alt+W)"],
    ["record", "Option+W", "Custom (Option+W)"],
    ["record", "Control+Shift+K", "Custom (Control+Shift+K)"],
  ] as const)("%s %s -> %s", (action, answer, label) => {
    expect(shortcutLabel(action, answer, "Alt")).toBe(label);
  });
});

describe("key capture", () => {
  const press = (key: string, mods: Partial<KeyPress> = {}, code = ""): KeyPress => ({
    key,
    code,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });

  const taken = (text: string) => ({ kind: "shortcut", text });
  it.each([
    [press("k", { ctrlKey: true, shiftKey: true }, "KeyK"), taken("Control+Shift+K")],
    [press("F5", { altKey: true }, "F5"), taken("Alt+F5")],
    [press("F5", {}, "F5"), taken("F5")],
    [press("F12", { shiftKey: true }, "F12"), taken("Shift+F12")],
    [press("Enter", { altKey: true }, "Enter"), taken("Alt+ENTER")],
    [press(" ", { ctrlKey: true }, "Space"), taken("Control+SPACE")],
    [press("q", { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }, "KeyQ"), taken("Command+Control+Alt+Shift+Q")],
    [press("!", { ctrlKey: true, shiftKey: true }, "Digit1"), taken("Control+Shift+1")],
    [press("œ", { altKey: true }, "KeyQ"), taken("Alt+Q")],
    [press("7", { metaKey: true }, "Digit7"), taken("Command+7")],
    // A key that types needs Control, Alt or the Windows key; Shift alone only changes what it types.
    [press("Enter", {}, "Enter"), { kind: "needs-modifier" }],
    [press(" ", {}, "Space"), { kind: "needs-modifier" }],
    [press("k", {}, "KeyK"), { kind: "needs-modifier" }],
    [press("7", {}, "Digit7"), { kind: "needs-modifier" }],
    [press("K", { shiftKey: true }, "KeyK"), { kind: "needs-modifier" }],
    [press("!", { shiftKey: true }, "Digit1"), { kind: "needs-modifier" }],
    [press("Escape", {}, "Escape"), { kind: "cancel" }],
    [press("Escape", { ctrlKey: true }, "Escape"), { kind: "cancel" }],
    [press("Tab", {}, "Tab"), { kind: "leave" }],
    [press("Tab", { shiftKey: true }, "Tab"), { kind: "leave" }],
    [press("Shift", { shiftKey: true }, "ShiftLeft"), { kind: "wait" }],
    [press("Control", { ctrlKey: true }, "ControlLeft"), { kind: "wait" }],
    [press("ArrowUp", { ctrlKey: true }, "ArrowUp"), { kind: "wait" }],
    [press("F13", {}, "F13"), { kind: "wait" }],
    [press("ö", { altKey: true }, "Semicolon"), { kind: "wait" }],
    [press("+", { ctrlKey: true }, "NumpadAdd"), { kind: "wait" }],
  ])("%j -> %j", (keyPress, result) => {
    expect(captureShortcut(keyPress)).toEqual(result);
  });
});

describe("profile numbers", () => {
  it("computes level progress from zero and caps it", () => {
    expect(levelProgress({ xp: 60, next_level_xp: 300 })).toBe(20);
    expect(levelProgress({ xp: 300, next_level_xp: 300 })).toBe(100);
    expect(levelProgress({ xp: 450, next_level_xp: 300 })).toBe(100);
  });

  it.each([
    [3600, "60", "Minuten gespart"],
    [3660, "1.0", "Stunden gespart"],
    [5400, "1.5", "Stunden gespart"],
    [59, "0", "Minuten gespart"],
  ])("time saved %i s", (seconds, value, label) => {
    expect(timeSaved(seconds)).toEqual({ value, label });
  });

  it.each([
    [0, 15, 0],
    [14, 1, 93.33],
    [14.5, 1, 96.67],
    [15, 15, 0],
    [30, 15, 0],
  ])("forest at %f minutes", (minutes, left, percent) => {
    const result = forestProgress(minutes);
    expect(result.minutesLeft).toBe(left);
    expect(result.percent).toBeCloseTo(percent, 1);
  });

  it.each([
    ["abc", "xyz", "Passwörter stimmen nicht überein"],
    ["abcde", "abcde", "Passwort muss mind. 6 Zeichen haben"],
    ["secret", "secret", null],
  ])("password %s/%s", (password, confirmation, problem) => {
    expect(passwordProblem(password, confirmation)).toBe(problem);
  });
});

describe("indicator levels", () => {
  it("maps levels and clamps bars", () => {
    expect(levelFromPayload(10000)).toBe(1);
    expect(levelFromPayload(2500)).toBe(0.5);
    expect(barsFromHistory([0], () => 0)).toEqual([0.15, 0.15, 0.15, 0.15, 0.15]);
    expect(barsFromHistory([1], () => 1)).toEqual([1, 1, 1, 1, 1]);
  });

  it("keeps ten levels and picks positions 0, 1, 3, 5, 7", () => {
    let history: number[] = [];
    for (let i = 0; i < 12; i++) history = pushLevel(history, i / 20);
    expect(history).toHaveLength(10);
    expect(history[0]).toBeCloseTo(0.1);
    const bars = barsFromHistory(history, () => 0.5);
    expect(bars.map((b) => Number(b.toFixed(2)))).toEqual([0.15, 0.15, 0.25, 0.35, 0.45]);
  });
});

describe("recording status table", () => {
  const run = (...events: RecordingEvent[]) => events.reduce(nextRecordingState, initialRecordingState);

  it.each<[RecordingEvent[], string]>([
    [[{ type: "recording-started" }], "recording"],
    [[{ type: "recording-started" }, { type: "recording-finished", samples: 0 }], "idle"],
    [[{ type: "recording-started" }, { type: "recording-finished", samples: 16000 }], "processing"],
    [[{ type: "transcription-started" }], "processing"],
    [[{ type: "transcription-success", text: "Hallo" }], "finished"],
    [[{ type: "transcription-success", text: "Hallo" }, { type: "finished-timeout" }], "idle"],
    [[{ type: "transcription-success", text: "a" }, { type: "recording-started" }, { type: "finished-timeout" }], "recording"],
    [[{ type: "transcription-error", message: "Bitte anmelden" }], "error"],
  ])("%j -> %s", (events, status) => {
    expect(run(...events).status).toBe(status);
  });

  it("keeps the ten newest texts and clears errors on a new recording", () => {
    const events: RecordingEvent[] = [];
    for (let i = 1; i <= 11; i++) events.push({ type: "transcription-success", text: `t${i}` });
    const state = run(...events, { type: "transcription-error", message: "boom" });
    expect(state.history).toHaveLength(10);
    expect(state.history[0]).toBe("t11");
    expect(state.error).toBe("boom");
    expect(nextRecordingState(state, { type: "recording-started" }).error).toBeNull();
  });

  it("marks an empty result and keeps it out of the texts", () => {
    const state = run({ type: "transcription-success", text: "vorher" }, { type: "transcription-success", text: "" });
    expect(state.status).toBe("finished");
    expect(state.lastResultEmpty).toBe(true);
    expect(state.history).toEqual(["vorher"]);
  });

  it("shows a typing failure as an error", () => {
    const state = run({ type: "transcription-success", text: "Hallo" }, { type: "injection-error", message: "no focus" });
    expect(state.status).toBe("error");
    expect(state.error).toBe("Injection failed: no focus");
    expect(state.history).toEqual(["Hallo"]);
  });
});
