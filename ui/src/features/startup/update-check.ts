import {
  askDialog,
  checkForUpdate,
  downloadAndInstall,
  exitProcess,
  invoke,
  type DownloadEvent,
} from "@/lib/native-bridge";
import { errorText } from "@/lib/utils";

function logLine(msg: string): Promise<unknown> {
  return invoke("log_msg", { msg });
}

function downloadLine(event: DownloadEvent): string {
  switch (event.event) {
    case "Started":
      return `Download started: ${event.data?.contentLength} bytes`;
    case "Progress":
      return `Download progress: ${event.data.chunkLength} bytes`;
    default:
      return "Download finished";
  }
}

/** The start-up update check; resolves when it has ended, whatever the outcome. */
export async function runUpdateCheck(): Promise<void> {
  try {
    await logLine("Checking for updates...");
    const update = await checkForUpdate();
    if (!update) {
      await logLine("No updates available.");
      return;
    }
    await logLine(`Update available: ${update.version}`);
    const accepted = await askDialog(
      `Update to ${update.version} is available!\n\nRelease notes: ${update.body ?? ""}`,
      { title: "Update Available", kind: "info", yesButtonLabel: "Update", noButtonLabel: "Cancel" },
    );
    if (!accepted) {
      await logLine("User rejected update.");
      return;
    }
    await logLine("User accepted update. Starting download...");
    await downloadAndInstall(update.rid, (event) => {
      void logLine(downloadLine(event)).catch(() => {});
    });
    await logLine("Download complete. Installing and exiting...");
    await exitProcess(0);
  } catch (error) {
    console.error("Failed to check for updates:", error);
    await logLine(`Update check failed: ${errorText(error)}`).catch(() => {});
  }
}
