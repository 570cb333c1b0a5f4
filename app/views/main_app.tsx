// The main window's root view and the tasks that only the main window carries out.
import { useEffect } from "react";
import { inDesktopShell, invoke } from "../bridge";
import { useEngineLoop } from "../hooks/use_engine_loop";
import { useRemoteControl } from "../hooks/use_remote_control";
import { useAppStore } from "../store/app_store";
import { AutoEqPage } from "./auto_eq_page";
import { Dock } from "./dock";
import { EngineBanner } from "./engine_banner";
import { ErrorBoundary } from "./error_boundary";
import { HelpPage } from "./help_page";
import { RazoveRezPage } from "./razoverez_page";
import { SettingsPage } from "./settings_page";
import { SetupPage } from "./setup_page";
import { StatusBar } from "./status_bar";
import { TipsBar } from "./tips_bar";
import { TopBar } from "./top_bar";
import { TunePage } from "./tune_page";

const pages: Record<string, () => React.JSX.Element> = {
  tune: TunePage,
  autoeq: AutoEqPage,
  stream: RazoveRezPage,
  setup: SetupPage,
  help: HelpPage,
  settings: SettingsPage,
};

/** Tells the backend the HUD's look when first shown and whenever it changes. */
export function useHudStyle(layout: string, opacity: number): void {
  useEffect(() => {
    if (!inDesktopShell()) return;
    invoke("set_hud_style", { query: "layout=" + layout + "&bg=" + opacity }).catch(() => {});
  }, [layout, opacity]);
}

export function MainApp() {
  useEngineLoop();
  useRemoteControl();
  const tab = useAppStore((s) => s.tab);
  const locked = useAppStore((s) => s.locked);
  const hudLayout = useAppStore((s) => s.hudLayout);
  const hudOpacity = useAppStore((s) => s.hudOpacity);
  useHudStyle(hudLayout, hudOpacity);
  const Page = Object.prototype.hasOwnProperty.call(pages, tab) ? pages[tab] : undefined;
  return (
    <div className={locked === true ? "app locked" : "app"}>
      <ErrorBoundary area="Title bar">
        <TopBar />
      </ErrorBoundary>
      <ErrorBoundary area="Tips">
        <TipsBar />
      </ErrorBoundary>
      <ErrorBoundary area="Engine banner">
        <EngineBanner />
      </ErrorBoundary>
      <main>
        {Page ? (
          <ErrorBoundary key={tab} area="This page">
            <Page />
          </ErrorBoundary>
        ) : null}
      </main>
      <ErrorBoundary area="Dock">
        <Dock />
      </ErrorBoundary>
      <ErrorBoundary area="Status bar">
        <StatusBar />
      </ErrorBoundary>
    </div>
  );
}
