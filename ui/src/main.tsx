// The main page's entry: renders the frame into #root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppFrame } from "./AppFrame";
import { appStore } from "./store/appStore";
import "./styles/app.css";

// The start-up calls go out before the first render; the frame's own
// bootstrap on mount joins the same run.
void appStore.getState().bootstrap();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppFrame />
    </StrictMode>,
  );
}
