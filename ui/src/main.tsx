import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "@/lib/cloud-client";
import { AppRoot } from "@/features/shell/app-root";
import "./index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
