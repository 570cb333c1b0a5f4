// The guides at the top of the Help page: step-by-step guides with a screenshot each, filtered by
// topic, each able to open the screen it explains.
import { useEffect, useState } from "react";
import { useAppStore } from "../store/app_store";
import { tabs } from "../store/app_types";
import { loadHelpFile } from "./help_file";

export const guidesFile = "help/videos.json";

export interface HelpGuide {
  id: string;
  title: string;
  minutes: number;
  topic: string;
  steps: string[];
  image?: string;
  tab?: string;
  file?: string;
}

function isGuide(v: unknown): v is HelpGuide {
  if (v === null || typeof v !== "object") return false;
  const g = v as Record<string, unknown>;
  return (
    typeof g.id === "string" &&
    typeof g.title === "string" &&
    typeof g.topic === "string" &&
    typeof g.minutes === "number" &&
    Array.isArray(g.steps) &&
    g.steps.every((s) => typeof s === "string") &&
    (g.image === undefined || typeof g.image === "string") &&
    (g.tab === undefined || typeof g.tab === "string") &&
    (g.file === undefined || typeof g.file === "string")
  );
}

/** The guides of a parsed guides file; anything else gives none. */
export function guidesOf(file: unknown): HelpGuide[] {
  if (file === null || typeof file !== "object") return [];
  const list = (file as { videos?: unknown }).videos;
  return Array.isArray(list) ? list.filter(isGuide) : [];
}

/** "All", then each topic in the order of its first guide. */
export function guideTopics(guides: HelpGuide[]): string[] {
  const topics = ["All"];
  for (const g of guides) if (!topics.includes(g.topic)) topics.push(g.topic);
  return topics;
}

export function guidesOfTopic(guides: HelpGuide[], topic: string): HelpGuide[] {
  return topic === "All" ? guides : guides.filter((g) => g.topic === topic);
}

const imageUrl = (image: string) => "help/img/" + image;

function GuideCard(props: { guide: HelpGuide; onOpen(): void }) {
  const { guide } = props;
  return (
    <div
      className="video-card"
      role="button"
      tabIndex={0}
      onClick={props.onOpen}
      onKeyDown={(e) => {
        if (e.key === "Enter") props.onOpen();
      }}
    >
      <div
        className="thumb"
        style={
          guide.image
            ? { backgroundImage: "url(" + JSON.stringify(imageUrl(guide.image)) + ")" }
            : undefined
        }
      >
        <span className="dur">
          {guide.file ? "▶ " + guide.minutes + " min" : guide.steps.length + " steps"}
        </span>
      </div>
      <b>{guide.title}</b>
      <span className="small muted">
        {guide.topic + " · " + (guide.file ? "video" : "guide · video coming soon")}
      </span>
    </div>
  );
}

function GuideView(props: {
  guide: HelpGuide;
  shown: HelpGuide[];
  onBack(): void;
  onOpen(g: HelpGuide): void;
}) {
  const { guide, shown } = props;
  const set = useAppStore((s) => s.set);
  const [videoUsable, setVideoUsable] = useState(true);
  useEffect(() => setVideoUsable(true), [guide.id]);
  const at = shown.findIndex((g) => g.id === guide.id);
  const target = tabs.find((t) => t === guide.tab);
  return (
    <div className="panel wide guide">
      <div className="row between">
        <button className="link" onClick={props.onBack}>
          ‹ All guides
        </button>
        <div className="row">
          <button disabled={at <= 0} onClick={() => props.onOpen(shown[at - 1]!)}>
            ‹ Previous
          </button>
          <button
            disabled={at < 0 || at >= shown.length - 1}
            onClick={() => props.onOpen(shown[at + 1]!)}
          >
            Next ›
          </button>
        </div>
      </div>
      <h2>{guide.title}</h2>
      <div className="small muted">
        {guide.topic + " · " + guide.steps.length + " steps · about " + guide.minutes + " min"}
      </div>
      <div className="guide-body">
        <div>
          {guide.file && videoUsable ? (
            <video
              controls
              src={"help/videos/" + guide.file}
              style={{ width: "100%", borderRadius: 8 }}
              onError={() => setVideoUsable(false)}
            />
          ) : (
            <>
              {guide.image ? (
                <img className="guide-shot" src={imageUrl(guide.image)} alt={guide.title} />
              ) : null}
              <span className="badge soon">Video coming soon · follow the steps</span>
            </>
          )}
        </div>
        <div>
          <ol className="guide-steps">
            {guide.steps.map((step, i) => (
              <li key={i}>
                <span className="num">{i + 1}</span>
                <span>{step}</span>
              </li>
            ))}
          </ol>
          {target ? (
            <button className="primary" onClick={() => set({ tab: target })}>
              Open this screen ›
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}

export function GuidesPanel() {
  const [guides, setGuides] = useState<HelpGuide[] | null>(null);
  const [topic, setTopic] = useState("All");
  const [open, setOpen] = useState<HelpGuide | null>(null);
  useEffect(() => {
    let live = true;
    void loadHelpFile(guidesFile, guidesOf).then((list) => {
      if (live) setGuides(list);
    });
    return () => {
      live = false;
    };
  }, []);
  const shown = guidesOfTopic(guides ?? [], topic);
  if (open) {
    return <GuideView guide={open} shown={shown} onBack={() => setOpen(null)} onOpen={setOpen} />;
  }
  return (
    <div className="panel wide guides">
      <div className="row between">
        <h2>Guides</h2>
        <div className="seg">
          {guideTopics(guides ?? []).map((t) => (
            <button key={t} className={t === topic ? "on" : undefined} onClick={() => setTopic(t)}>
              {t}
            </button>
          ))}
        </div>
      </div>
      <p className="small muted">
        Step-by-step guides with screenshots. Videos are not made yet; each guide says so.
      </p>
      {guides === null ? (
        <div className="muted">Loading…</div>
      ) : (
        <div className="video-grid">
          {shown.map((g) => (
            <GuideCard key={g.id} guide={g} onOpen={() => setOpen(g)} />
          ))}
        </div>
      )}
    </div>
  );
}
