// A corrected history item, told to the views that show the same item.
const HISTORY_EDITED = "history-edited";

export interface HistoryEdit {
  id: string;
  text: string;
}

export function announceHistoryEdit(edit: HistoryEdit): void {
  window.dispatchEvent(new CustomEvent<HistoryEdit>(HISTORY_EDITED, { detail: edit }));
}

/** Calls onEdit for every announced correction until the returned function is called. */
export function listenForHistoryEdits(onEdit: (edit: HistoryEdit) => void): () => void {
  const listener = (event: Event) => onEdit((event as CustomEvent<HistoryEdit>).detail);
  window.addEventListener(HISTORY_EDITED, listener);
  return () => window.removeEventListener(HISTORY_EDITED, listener);
}
