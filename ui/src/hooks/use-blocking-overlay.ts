import { useEffect, type RefObject } from "react";

// How many overlays hold each element inert; the attribute goes only when the
// last of them lets go, and never from an element that was inert before.
const holds = new Map<Element, number>();

function hold(element: Element) {
  const count = holds.get(element);
  if (count === undefined) {
    if (element.hasAttribute("inert")) return false;
    element.setAttribute("inert", "");
    holds.set(element, 1);
  } else {
    holds.set(element, count + 1);
  }
  return true;
}

function release(element: Element) {
  const count = holds.get(element) ?? 0;
  if (count <= 1) {
    holds.delete(element);
    element.removeAttribute("inert");
  } else {
    holds.set(element, count - 1);
  }
}

const focusableSelector =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusablesIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusableSelector));
}

/**
 * While active, everything in the page outside the overlay is inert (no
 * pointer, no focus, hidden from assistive technology) and Tab cycles
 * inside the overlay, which takes the focus when it becomes active. The
 * overlay element should carry tabIndex -1 for overlays without controls.
 */
export function useBlockingOverlay(ref: RefObject<HTMLElement | null>, active: boolean) {
  useEffect(() => {
    const overlay = ref.current;
    if (!active || !overlay) return;
    const held: Element[] = [];
    for (let node: Element = overlay; node.parentElement && node !== document.body; node = node.parentElement) {
      for (const sibling of Array.from(node.parentElement.children)) {
        if (sibling !== node && hold(sibling)) held.push(sibling);
      }
    }
    if (!overlay.contains(document.activeElement)) (focusablesIn(overlay)[0] ?? overlay).focus();

    const keepFocusInside = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      const items = focusablesIn(overlay);
      const current = document.activeElement;
      if (items.length === 0) {
        event.preventDefault();
        overlay.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const inside = current instanceof Node && overlay.contains(current);
      if (event.shiftKey && (!inside || current === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || current === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", keepFocusInside, true);
    return () => {
      document.removeEventListener("keydown", keepFocusInside, true);
      held.forEach(release);
    };
  }, [ref, active]);
}
