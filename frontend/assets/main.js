// The page: start-up, the workspace status, and the window's close request.
import { available, errorText, invoke, listen } from "./backend.js";
import { language, otherLanguage, setLanguage, t } from "./i18n.js";
import { planningRepository, withdrawPlanningWriter } from "./planning.js";
import { start, steps, switchRecoveries } from "./startup.js";

// The shell sends this when the user asks to close the window; the page closes the
// window itself once nothing is left unsaved.
const CLOSE_REQUESTED = "tarvend://close-requested";

const root = document.getElementById("root");

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const stepStates = new Map();

const view = {
  status: null,
  stepList: null,

  failed: false,

  render() {
    if (this.failed) return;
    document.documentElement.lang = language();
    root.replaceChildren();
    const header = element("header", "bar");
    header.append(element("h1", "title", "Tarvend"));
    const switcher = element("button", "language", t("switchLanguage"));
    switcher.type = "button";
    switcher.addEventListener("click", () => {
      setLanguage(otherLanguage());
      this.render();
    });
    header.append(switcher);

    const main = element("main", "workspace");
    main.append(element("h2", null, t("workspace")));
    this.status = element("p", "status", this.statusText ?? t("starting"));
    this.status.id = "status";
    main.append(this.status);
    main.append(element("h3", null, t("steps")));
    this.stepList = element("ul", "steps");
    for (const step of Object.values(steps)) {
      const item = element("li", "step");
      item.append(element("span", "name", t(step.key)));
      const state = stepStates.get(step) ?? "waiting";
      item.append(element("span", `state ${state}`, t(state)));
      this.stepList.append(item);
    }
    main.append(this.stepList);
    if (stepStates.get(steps.workspaceMounted) === "done") {
      const pending = element("p", "pending-switches", `${t("pendingSwitches")}: ${switchRecoveries().length}`);
      pending.id = "pending-switches";
      main.append(pending);
    }
    const planning = planningRepository();
    if (planning) {
      main.append(element("h3", null, t("planningRepository")));
      const list = element("dl", "planning");
      list.id = "planning";
      const directions = planning.snapshot?.researchDirections ?? [];
      list.append(
        element("dt", null, t("planningRevision")),
        element("dd", "revision", planning.revision),
        element("dt", null, t("planningDirections")),
        element("dd", "directions", directions.map((d) => d.title ?? d.name ?? d.id).join(", ")),
      );
      main.append(list);
    }
    if (this.identity) {
      main.append(element("h3", null, t("storage")));
      const list = element("dl", "identity");
      for (const key of ["databasePath", "webviewProfilePath"]) {
        list.append(element("dt", null, t(key)), element("dd", null, this.identity[key]));
      }
      main.append(list);
    }
    root.append(header, main);
  },

  setStatus(text) {
    this.statusText = text;
    if (this.status) this.status.textContent = text;
  },

  stepState(step, state) {
    stepStates.set(step, state);
    this.render();
  },

  showWorkspace() {
    this.setStatus(t("ready"));
    document.body.dataset.state = "ready";
    // Where the back end keeps the data: the runtime identity of the database.
    invoke("db_get_runtime_identity")
      .then((identity) => {
        this.identity = identity;
        this.render();
      })
      .catch((error) => console.error("reading the runtime identity failed", errorText(error)));
  },

  // The start-up failure is all the page shows.
  showStartupFailed(text) {
    this.failed = true;
    root.replaceChildren(element("p", "startup-failed", text));
    document.body.dataset.state = "failed";
  },
};

// Manuscripts with unsaved changes are saved or discarded here before the window
// goes; the editors register with this list as they land.
async function settleUnsavedWork() {}

let closing = false;

async function onCloseRequested() {
  if (closing) return;
  closing = true;
  try {
    await settleUnsavedWork();
    view.setStatus(t("closing"));
    const { currentWindow } = await import("./window.js");
    await currentWindow().destroy();
  } catch (error) {
    closing = false;
    console.error("closing the window failed", error);
  }
}

async function main() {
  view.render();
  if (!available) {
    view.setStatus(t("noBackend"));
    return;
  }
  await listen(CLOSE_REQUESTED, onCloseRequested);
  // A page that goes away (a reload) ends its planning writer session; the next
  // load registers afresh.
  window.addEventListener("pagehide", () => {
    withdrawPlanningWriter().catch(() => {});
  });
  await start(view);
}

main().catch((error) => console.error("start-up failed", error));
