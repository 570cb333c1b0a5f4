// The Help page: the guides, the self-check, the diagnostic recording, the FAQ and the credits.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { relayApi } from "../engine/relay_access";
import type { DiagnosticStatus, HealthReport } from "../records/relay_records";
import { useAlive } from "./async_view";
import { GuidesPanel } from "./guides_panel";
import { loadHelpFile } from "./help_file";

export const faqFile = "help/faq.json";
export const diagnosticSeconds = 120;
export const diagnosticPollMs = 1000;

export interface FaqItem {
  q: string;
  a: string;
}
export interface FaqSection {
  title: string;
  items: FaqItem[];
}

/** The sections of a parsed FAQ file; anything else gives none. */
export function faqSections(file: unknown): FaqSection[] {
  if (file === null || typeof file !== "object") return [];
  const sections = (file as { sections?: unknown }).sections;
  if (!Array.isArray(sections)) return [];
  return sections
    .filter((s) => s !== null && typeof s === "object" && typeof s.title === "string")
    .map((s) => ({
      title: s.title as string,
      items: (Array.isArray(s.items) ? s.items : []).filter(
        (i: unknown): i is FaqItem =>
          i !== null &&
          typeof i === "object" &&
          typeof (i as FaqItem).q === "string" &&
          typeof (i as FaqItem).a === "string",
      ),
    }));
}

/** The sections that keep an entry matching the search text (trimmed, any case), in order. */
export function searchFaq(sections: FaqSection[], text: string): FaqSection[] {
  const query = text.trim().toLowerCase();
  return sections
    .map((s) => ({
      title: s.title,
      items: s.items.filter((i) => query === "" || (i.q + " " + i.a).toLowerCase().includes(query)),
    }))
    .filter((s) => s.items.length > 0);
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

async function outcome<T>(call: () => Promise<T>): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await call() };
  } catch (reason) {
    return { ok: false, error: errorText(reason) };
  }
}

/** Asks the relay for its health checks. */
export function runSelfCheck(): Promise<Outcome<HealthReport>> {
  return outcome(() => relayApi.checks());
}

/** Starts a two-minute diagnostic recording in the relay's default folder. */
export function startDiagnosticRecording(): Promise<Outcome<{ dir: string }>> {
  return outcome(() => relayApi.startDiagnostic(diagnosticSeconds));
}

function SelfCheck(props: { onError(text: string): void }) {
  const alive = useAlive();
  const [report, setReport] = useState<HealthReport | null>(null);
  const [checking, setChecking] = useState(false);
  const run = () => {
    setChecking(true);
    props.onError("");
    void runSelfCheck().then((r) => {
      if (!alive.current) return;
      if (r.ok) setReport(r.value);
      else props.onError(r.error);
      setChecking(false);
    });
  };
  const issues = report?.issues ?? [];
  const lastError = report?.lastError ?? "";
  return (
    <div className="panel">
      <div className="row between">
        <h2>Self-check</h2>
        <button className="primary" disabled={checking} onClick={run}>
          {checking ? "Checking…" : "Run self-check"}
        </button>
      </div>
      <p className="small muted">
        Looks for things that make Korvane sound wrong or go silent: Windows Loudness Equalization
        or enhancements on the devices it uses, missing devices, and antivirus blocking audio
        capture. It only reads settings; it changes nothing.
      </p>
      {report === null ? null : issues.length > 0 || lastError !== "" ? (
        <ul className="issues">
          {lastError !== "" ? (
            <li className="sev-error">
              <b>Last audio error:</b> {lastError}
            </li>
          ) : null}
          {issues.map((issue, i) => (
            <li key={i} className={"sev-" + String(issue.severity)}>
              <b>{issue.text}</b>
              {issue.device !== undefined ? (
                <span className="muted">{" (" + issue.device + ")"}</span>
              ) : null}
              <div className="small">{issue.fix}</div>
            </li>
          ))}
        </ul>
      ) : (
        <div className="ok">No problems found.</div>
      )}
    </div>
  );
}

function DiagnosticRecording(props: { onError(text: string): void }) {
  const alive = useAlive();
  const [status, setStatus] = useState<DiagnosticStatus | null>(null);
  const [folder, setFolder] = useState("");
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const stopPolling = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  };
  useEffect(() => stopPolling, []);
  const start = () => {
    props.onError("");
    void startDiagnosticRecording().then((r) => {
      if (!alive.current) return;
      if (!r.ok) {
        props.onError(r.error);
        return;
      }
      setFolder(r.value.dir);
      stopPolling();
      const poll = setInterval(() => {
        relayApi.diagnosticStatus().then(
          (s) => {
            if (!alive.current || timer.current !== poll) return;
            if (s === null) return;
            setStatus(s);
            if (!s.running) stopPolling();
          },
          () => {},
        );
      }, diagnosticPollMs);
      timer.current = poll;
    });
  };
  const running = status?.running === true;
  const seconds = status && status.seconds > 0 ? status.seconds : 0;
  const elapsed = status?.elapsed ?? 0;
  const fill = seconds > 0 ? Math.min(100, Math.max(0, (elapsed / seconds) * 100)) : 0;
  return (
    <div className="panel diagnostic">
      <h2>Diagnostic recording</h2>
      <p className="small muted">
        Records 2 minutes of what Korvane receives and what it plays, plus settings and per-second
        stats, into ~/Documents/Korvane/Diagnostics. Play the game where the problem happens while
        it records. Nothing is uploaded.
      </p>
      <div className="row">
        <button disabled={running} onClick={start}>
          {running ? "Recording…" : "Record 2 minutes"}
        </button>
        {running ? (
          <div className="meter" style={{ width: 200 }}>
            <i style={{ width: fill + "%", backgroundSize: "200px 100%" }} />
          </div>
        ) : null}
        {status && !running && status.result !== "" ? (
          <span className="ok small">{"Saved to " + status.result}</span>
        ) : null}
        {status && status.error !== "" ? <span className="error small">{status.error}</span> : null}
        {status === null && folder !== "" ? <span className="small muted">{folder}</span> : null}
      </div>
    </div>
  );
}

function Faq() {
  const [sections, setSections] = useState<FaqSection[] | null>(null);
  const [search, setSearch] = useState("");
  useEffect(() => {
    let live = true;
    void loadHelpFile(faqFile, faqSections).then((s) => {
      if (live) setSections(s);
    });
    return () => {
      live = false;
    };
  }, []);
  const shown = sections === null ? [] : searchFaq(sections, search);
  return (
    <div className="panel wide faq-panel">
      <div className="row between">
        <h2>FAQ</h2>
        <input
          aria-label="Search help"
          placeholder="Search help…"
          style={{ width: 240 }}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </div>
      {shown.map((s) => (
        <div key={s.title}>
          <h3>{s.title}</h3>
          {s.items.map((i) => (
            <details className="faq" key={i.q}>
              <summary>{i.q}</summary>
              <p>{i.a}</p>
            </details>
          ))}
        </div>
      ))}
      {sections !== null && shown.length === 0 ? (
        <div className="empty">
          {search.trim() !== "" ? "Nothing matches." : "Help file not found."}
        </div>
      ) : null}
    </div>
  );
}

export function HelpPage() {
  const [error, setError] = useState("");
  return (
    <div className="cols help">
      <GuidesPanel />
      <SelfCheck onError={setError} />
      <DiagnosticRecording onError={setError} />
      <Faq />
      <div className="panel">
        <h2>Credits</h2>
        <p className="small muted">
          3D head sound (HRIR): the KEMAR head set is made at set-up from the MIT Media Lab
          measurements of the KEMAR dummy head, minimum-phase responses as Debian's libopenal-data
          ships them, GNU Library General Public License 2 or later. A human-head set, such as
          subject H3 of the SADIE II database (The Audio Lab, University of York, Apache License
          2.0), can be added as a folder of its own.
        </p>
        <p className="small muted">
          Headphone EQ data: AutoEq project (MIT). FFT: KissFFT (BSD-3-Clause). JSON: nlohmann/json
          (MIT).
        </p>
      </div>
      {error !== "" ? <div className="error wide">{error}</div> : null}
    </div>
  );
}
