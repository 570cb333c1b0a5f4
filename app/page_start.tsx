// Start of the page, in its fixed order.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { inDesktopShell } from "./bridge";
import { appStore, followStorageEvents } from "./store/app_store";
import { migrateFormerKeys } from "./store/former_keys";
import { library } from "./tuning/builtin_library";
import { ErrorBoundary } from "./views/error_boundary";
import { MainApp } from "./views/main_app";
import { QuickTuneCard } from "./views/quick_tune_card";
import { pageIsCard } from "./views/window_role";

/** Runs the start of the page and renders its view into the root element. */
export function startPage(rootElement: HTMLElement | null): Root {
  migrateFormerKeys();
  library(); // throws "built-in library is invalid: ..." and stops the start
  followStorageEvents(appStore());
  inDesktopShell();
  const isCardWindow = pageIsCard();
  if (!rootElement) throw new Error("the page has no element with the id root");
  const root = createRoot(rootElement);
  root.render(
    <StrictMode>
      {isCardWindow ? (
        <ErrorBoundary area="Quick Tune">
          <QuickTuneCard />
        </ErrorBoundary>
      ) : (
        <MainApp />
      )}
    </StrictMode>,
  );
  return root;
}
