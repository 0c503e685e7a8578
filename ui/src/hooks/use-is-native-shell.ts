import { useEffect, useState } from "react";
import { hasNativeBridge } from "@/lib/native-bridge";

/** False on the first render; true after mount when the desktop shell's bridge is present. */
export function useIsNativeShell(): boolean {
  const [isNativeShell, setIsNativeShell] = useState(false);
  useEffect(() => {
    try {
      if (hasNativeBridge()) setIsNativeShell(true);
    } catch {
      // stays false
    }
  }, []);
  return isNativeShell;
}
