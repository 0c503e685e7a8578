// Records as the back end's commands answer them.

export interface HistoryItem {
  id: string;
  text: string;
  timestamp: number;
  duration_ms: number;
  word_count: number;
}

export interface UserStats {
  total_recordings: number;
  total_duration_ms: number;
  total_words: number;
  time_saved_seconds: number;
  level: number;
  xp: number;
  next_level_xp: number;
}

export interface InputDevice {
  name: string;
  is_default: boolean;
}
