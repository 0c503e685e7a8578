export type ShortcutAction = "record" | "translate";

// The back end answers its own default text for a translation shortcut that
// was never set; that text means the built-in combination too.
const BACKEND_TRANSLATE_DEFAULT = "Option+W";

export function isBuiltInShortcut(action: ShortcutAction, answer: string): boolean {
  return answer === "Default" || (action === "translate" && answer === BACKEND_TRANSLATE_DEFAULT);
}

export function standardLabel(action: ShortcutAction, modifier: string): string {
  return `Standard (${modifier}+${action === "record" ? "Q" : "W"})`;
}

/** The settings panel's description of a stored shortcut. */
export function shortcutLabel(action: ShortcutAction, answer: string, modifier: string): string {
  return isBuiltInShortcut(action, answer) ? standardLabel(action, modifier) : `Custom (${answer})`;
}

const MODIFIER_KEYS = new Set(["Meta", "Control", "Alt", "Shift"]);

export interface KeyPress {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The parser's name for a key, or null when the back end's format has none. */
export function shortcutKeyName(key: string, code = ""): string | null {
  if (key === " " || code === "Space") return "SPACE";
  if (key === "Enter" || code === "Enter" || code === "NumpadEnter") return "ENTER";
  if (/^F([1-9]|1[0-2])$/.test(key)) return key;
  if (/^[a-zA-Z0-9]$/.test(key)) return key.toUpperCase();
  // Shift or Alt can turn a letter or digit into a symbol; the physical key still names it.
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  return null;
}

export type CaptureResult =
  | { kind: "wait" }
  | { kind: "cancel" }
  | { kind: "leave" }
  | { kind: "needs-modifier" }
  | { kind: "shortcut"; text: string };

/**
 * Turns one key press during capture into a shortcut text the back end can
 * parse. Modifier keys alone and keys outside the format keep the capture
 * going; Escape cancels it and Tab leaves it.
 */
export function captureShortcut(press: KeyPress): CaptureResult {
  if (press.key === "Escape") return { kind: "cancel" };
  if (press.key === "Tab") return { kind: "leave" };
  if (MODIFIER_KEYS.has(press.key)) return { kind: "wait" };
  const keyName = shortcutKeyName(press.key, press.code);
  if (!keyName) return { kind: "wait" };
  // A key that types, taken system-wide, would never reach the programs it
  // types into; Shift alone only changes what it types.
  const functionKey = /^F([1-9]|1[0-2])$/.test(keyName);
  if (!functionKey && !press.metaKey && !press.ctrlKey && !press.altKey) return { kind: "needs-modifier" };
  const words: string[] = [];
  if (press.metaKey) words.push("Command");
  if (press.ctrlKey) words.push("Control");
  if (press.altKey) words.push("Alt");
  if (press.shiftKey) words.push("Shift");
  words.push(keyName);
  return { kind: "shortcut", text: words.join("+") };
}
