import { useCallback, useEffect, useRef, useState } from "react";
import { Mic, RefreshCw } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import type { InputDevice } from "@/lib/back-end-types";
import { invoke } from "@/lib/native-bridge";
import { joinClassNames } from "@/lib/utils";
import {
  captureShortcut,
  shortcutLabel,
  standardLabel,
  type ShortcutAction,
} from "@/features/settings/shortcut-labels";

type Corner = "top-left" | "top-right" | "bottom-left" | "bottom-right";

const corners: { value: Corner; label: string }[] = [
  { value: "top-left", label: "↖ Oben Links" },
  { value: "top-right", label: "↗ Oben Rechts" },
  { value: "bottom-left", label: "↙ Unten Links" },
  { value: "bottom-right", label: "↘ Unten Rechts" },
];

const sectionClass = "rounded-lg border bg-card/50 p-4 space-y-4";

export function AdvancedSettings() {
  const [recordLabel, setRecordLabel] = useState("Loading...");
  const [translateLabel, setTranslateLabel] = useState("Loading...");
  const [capturing, setCapturing] = useState<ShortcutAction | null>(null);
  const [needsModifier, setNeedsModifier] = useState(false);
  const [corner, setCorner] = useState<string>("top-left");
  const [devices, setDevices] = useState<InputDevice[]>([]);
  const [selectedDevice, setSelectedDevice] = useState("default");
  const [loadingDevices, setLoadingDevices] = useState(false);
  const [modifier, setModifier] = useState("Alt");
  const modifierRef = useRef("Alt");
  const mounted = useRef(true);

  const loadShortcuts = useCallback(async () => {
    try {
      const record = await invoke<string>("get_current_shortcut", { action: "record" });
      if (mounted.current) setRecordLabel(shortcutLabel("record", record, modifierRef.current));
      const translate = await invoke<string>("get_current_shortcut", { action: "translate" });
      if (mounted.current) setTranslateLabel(shortcutLabel("translate", translate, modifierRef.current));
    } catch (error) {
      console.error("Failed to load shortcuts:", error);
    }
  }, []);

  const loadDevices = useCallback(async () => {
    setLoadingDevices(true);
    try {
      const list = await invoke<InputDevice[]>("get_input_devices");
      if (mounted.current) setDevices(Array.isArray(list) ? list : []);
      const selected = await invoke<string>("get_selected_input_device");
      if (mounted.current) setSelectedDevice(selected);
    } catch (error) {
      console.error("Failed to load input devices:", error);
    } finally {
      if (mounted.current) setLoadingDevices(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    invoke<string>("get_indicator_position")
      .then((position) => mounted.current && setCorner(position))
      .catch((error) => console.error("Failed to load indicator position:", error));
    void loadDevices();
    (async () => {
      let word = "Alt";
      try {
        word = await invoke<string>("get_platform_modifier_label");
      } catch {
        word = "Alt";
      }
      modifierRef.current = word;
      if (mounted.current) setModifier(word);
      await loadShortcuts();
    })();
    return () => {
      mounted.current = false;
    };
  }, [loadDevices, loadShortcuts]);

  const updateShortcut = useCallback(
    async (action: ShortcutAction, shortcutStr: string) => {
      try {
        await invoke("update_shortcut", { action, shortcutStr });
        await loadShortcuts();
        window.dispatchEvent(new Event("shortcut-updated"));
      } catch (error) {
        console.error("Failed to update shortcut:", error);
      }
    },
    [loadShortcuts],
  );

  // While a capture runs, the back end's shortcuts start no recording.
  const captureActive = capturing !== null;
  useEffect(() => {
    if (!captureActive) return;
    const report = (error: unknown) => console.error("Failed to pause the shortcuts during capture:", error);
    invoke("set_shortcut_capture", { active: true }).catch(report);
    // Typing elsewhere is no capture.
    const onBlur = () => setCapturing(null);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("blur", onBlur);
      invoke("set_shortcut_capture", { active: false }).catch(report);
    };
  }, [captureActive]);

  useEffect(() => {
    setNeedsModifier(false);
    if (!capturing) return;
    const onKeyDown = (event: KeyboardEvent) => {
      const result = captureShortcut(event);
      // Tab moves the focus on as usual.
      if (result.kind === "leave") {
        setCapturing(null);
        return;
      }
      event.preventDefault();
      if (result.kind === "cancel") {
        setCapturing(null);
      } else if (result.kind === "needs-modifier") {
        setNeedsModifier(true);
      } else if (result.kind === "shortcut") {
        const action = capturing;
        setCapturing(null);
        void updateShortcut(action, result.text);
      }
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [capturing, updateShortcut]);

  const chooseDevice = async (device: string) => {
    try {
      await invoke("set_input_device", { device });
      setSelectedDevice(device);
    } catch (error) {
      console.error("Failed to update input device:", error);
    }
  };

  // A stored microphone that is not connected now still shows as the choice.
  const storedDeviceMissing =
    !loadingDevices && selectedDevice !== "default" && !devices.some((device) => device.name === selectedDevice);

  const chooseCorner = async (position: Corner) => {
    try {
      await invoke("set_indicator_position", { position });
      setCorner(position);
    } catch (error) {
      console.error("Failed to update indicator position:", error);
    }
  };

  const shortcutRow = (action: ShortcutAction, title: string, label: string) => {
    const isCapturing = capturing === action;
    return (
      <div className={sectionClass} data-testid={`shortcut-${action}`}>
        <h4 className="text-sm font-medium">{title}</h4>
        <div className="grid grid-cols-2 gap-2">
          <Button
            variant={label.includes("Standard") ? "default" : "outline"}
            size="sm"
            onClick={() => void updateShortcut(action, "Default")}
          >
            {standardLabel(action, modifier)}
          </Button>
          <Button
            variant={label.includes("Custom") ? "default" : isCapturing ? "destructive" : "outline"}
            size="sm"
            onClick={() => setCapturing(isCapturing ? null : action)}
          >
            {isCapturing ? "Taste drücken..." : "Eigener Shortcut"}
          </Button>
        </div>
        {isCapturing && needsModifier && (
          <p role="status" className="text-xs text-destructive">
            Bitte zusammen mit Strg, Alt oder der Windows-Taste drücken – nur F1 bis F12 gehen allein.
          </p>
        )}
        <p className="text-xs text-muted-foreground">Aktuell: {label}</p>
      </div>
    );
  };

  return (
    <div className="space-y-6 pb-8">
      <div className={sectionClass}>
        <div className="flex items-center justify-between">
          <h4 className="flex items-center gap-2 text-sm font-medium">
            <Mic className="h-4 w-4" /> Mikrofon
          </h4>
          <Button
            variant="ghost"
            size="icon"
            className="h-8 w-8"
            onClick={() => void loadDevices()}
            disabled={loadingDevices}
            aria-label="Mikrofone neu laden"
          >
            <RefreshCw className={joinClassNames("h-4 w-4", loadingDevices && "animate-spin")} />
          </Button>
        </div>
        <Select value={selectedDevice} onValueChange={(value) => void chooseDevice(value)} disabled={loadingDevices}>
          <SelectTrigger className="w-full" aria-label="Mikrofon">
            <SelectValue placeholder="Mikrofon wählen..." />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="default">Standard (Systemeinstellung)</SelectItem>
            {devices.map((device, index) => (
              <SelectItem key={`${device.name}-${index}`} value={device.name}>
                {device.name}
                {device.is_default ? " (Aktuell)" : ""}
              </SelectItem>
            ))}
            {storedDeviceMissing && (
              <SelectItem value={selectedDevice}>{selectedDevice} (nicht verbunden)</SelectItem>
            )}
          </SelectContent>
        </Select>
        <p className="text-xs text-muted-foreground">Wähle das Mikrofon, das für Aufnahmen verwendet werden soll.</p>
      </div>
      {shortcutRow("record", "Aufnahme (Deutsch)", recordLabel)}
      {shortcutRow("translate", "Übersetzung (Englisch)", translateLabel)}
      <div className={sectionClass}>
        <h4 className="text-sm font-medium">Aufnahme-Indikator Position</h4>
        <div className="grid grid-cols-2 gap-2">
          {corners.map((c) => (
            <Button
              key={c.value}
              variant={corner === c.value ? "default" : "outline"}
              size="sm"
              onClick={() => void chooseCorner(c.value)}
            >
              {c.label}
            </Button>
          ))}
        </div>
        <p className="text-xs text-muted-foreground">
          Der Equalizer-Indikator zeigt während der Aufnahme an, dass talvik aktiv ist.
        </p>
      </div>
    </div>
  );
}
