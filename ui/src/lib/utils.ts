import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Flattens class inputs and lets later Tailwind classes win over earlier ones. */
export function joinClassNames(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

/** The text of an error of any shape, for console lines and messages. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(error);
}
