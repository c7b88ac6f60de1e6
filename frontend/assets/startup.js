// The page's first back-end calls, in their fixed order:
//   1. settle the AI call attempts an earlier process left started (not awaited;
//      provider calls wait until it has finished and are refused if it failed);
//   2. register as the planning writer and read the planning repository; on any
//      failure withdraw the registration and show only the start-up failure;
//   3. show the workspace and, once it is mounted, report the main window ready,
//      discover pending switch recoveries and scan interrupted Save As operations.
//
// A step whose commands the back end does not register yet is marked
// `available: false` and calls nothing; it slots in here when its subsystem lands.
import { errorText, invoke, listen } from "./backend.js";
import { openPlanningRepository, withdrawPlanningWriter } from "./planning.js";

export const PLANNING_FAILURE_PREFIX = "Tarvend startup failed: Planning authority is unavailable. ";

export const steps = {
  orphanedCalls: {
    key: "step.orphanedCalls",
    available: true,
    // observe_save_as_process_generation; when the generation differs from the one
    // stored under "morvik.ai.call-attempt-lifecycle.completed-process-generation.v1":
    // db_list_ai_conversations, db_read_ai_conversation, db_settle_ai_call_attempt_failure.
    async run() {
      await settleOrphanedCallAttempts();
    },
  },
  planningWriter: {
    key: "step.planningWriter",
    available: true,
    // planning_authority_register_producer (challenges answered with
    // planning_authority_submit_attestation), planning_repository_read, and when it
    // holds nothing planning_repository_import from "morvik.planning.v1" or a fresh
    // envelope, then planning_repository_read again.
    async run() {
      await openPlanningRepository();
    },
    // planning_authority_revoke_producer
    async withdraw() {
      await withdrawPlanningWriter();
    },
  },
  workspaceMounted: {
    key: "step.workspaceMounted",
    available: true,
    // provisioning_runtime_mark_main_window_ready (starts the provisioning runtime's
    // scan of interrupted operations), then the pending switches; the interrupted
    // Save As scan joins this step with its subsystem.
    async run() {
      await markMainWindowReady();
      await discoverSwitchRecoveries();
    },
  },
};

// A call attempt still `started` when a page of a new process generation first loads
// was left by a process that ended before the call settled: nobody can finish it, so
// it is settled as failed (retryable, so the user can ask again). A reload within the
// same process finds its generation already stored and settles nothing, because its
// own calls may still be running.
export const COMPLETED_GENERATION_KEY = "morvik.ai.call-attempt-lifecycle.completed-process-generation.v1";
export const ORPHANED_ERROR_CODE = "call_attempt_execution_orphaned";
export const ORPHANED_ERROR_MESSAGE =
  "The prior application runtime ended before this AI execution reached durable terminal settlement. " +
  "The Provider outcome is unknown; the system did not retry or create a business effect.";

function completedGeneration() {
  try {
    return JSON.parse(window.localStorage.getItem(COMPLETED_GENERATION_KEY) ?? "null")?.processGeneration ?? null;
  } catch {
    return null;
  }
}

function isOrphaned(attempt, attemptsWithResults) {
  return attempt.status === "started" && !attempt.resultMessageId && !attempt.settledAt &&
    !attemptsWithResults.has(attempt.id);
}

async function settleOrphanedCallAttempts() {
  const { processGeneration } = await invoke("observe_save_as_process_generation");
  if (completedGeneration() === processGeneration) return;
  const conversations = await invoke("db_list_ai_conversations");
  for (const summary of conversations) {
    const readback = await invoke("db_read_ai_conversation", { conversationId: summary.id });
    const attemptsWithResults = new Set(readback.standardResults.map((result) => result.parseCallAttemptId));
    for (const attempt of readback.callAttempts) {
      if (!isOrphaned(attempt, attemptsWithResults)) continue;
      await invoke("db_settle_ai_call_attempt_failure", {
        input: {
          attemptId: attempt.id,
          errorCode: ORPHANED_ERROR_CODE,
          errorMessage: ORPHANED_ERROR_MESSAGE,
          errorRetryable: true,
          settledAt: new Date().toISOString(),
        },
      });
    }
  }
  window.localStorage.setItem(COMPLETED_GENERATION_KEY,
    JSON.stringify({ processGeneration, completedAt: new Date().toISOString() }));
}

// The provisioning runtime's snapshot as last read: re-read whenever the runtime
// says its state changed (the event's payload is not used).
export const RUNTIME_STATE_CHANGED = "provisioning-runtime-state-changed";

let runtimeSnapshot = null;
let runtimeView = null;
let mainWindowReadySent = false;

export function provisioningRuntime() {
  return runtimeSnapshot;
}

function showRuntimeSnapshot(snapshot) {
  runtimeSnapshot = snapshot;
  runtimeView?.render();
}

async function refreshRuntimeSnapshot() {
  try {
    showRuntimeSnapshot(await invoke("provisioning_runtime_get_snapshot"));
  } catch (error) {
    console.error("reading the provisioning runtime failed", errorText(error));
  }
}

// Once per page: the runtime starts its start-up scan when the main window is ready.
// A refusal changes nothing for the page and is not shown.
async function markMainWindowReady() {
  if (mainWindowReadySent) return;
  mainWindowReadySent = true;
  try {
    await listen(RUNTIME_STATE_CHANGED, () => {
      refreshRuntimeSnapshot();
    });
  } catch (error) {
    console.error("listening to the provisioning runtime failed", errorText(error));
  }
  try {
    showRuntimeSnapshot(await invoke("provisioning_runtime_mark_main_window_ready"));
  } catch {
    // ignored: the page works without the runtime's report
  }
}

// The formal switches that are still pending (prepared, half-way, contained or
// blocked) for every reference owner, as the back end lists them.
let pendingSwitchRecoveries = [];

export function switchRecoveries() {
  return pendingSwitchRecoveries;
}

async function discoverSwitchRecoveries() {
  const result = await invoke("reference_owner_formal_switch_bridge", {
    request: { action: "discoverRecoveries" },
  });
  pendingSwitchRecoveries = Array.isArray(result?.items) ? result.items : [];
}

async function runStep(view, step) {
  if (!step.available) {
    view.stepState(step, "notYet");
    return;
  }
  view.stepState(step, "running");
  try {
    await step.run();
    view.stepState(step, "done");
  } catch (error) {
    view.stepState(step, "failed");
    throw error;
  }
}

let orphanedCallsSettled = Promise.resolve();

// Provider calls (run_ai_text, stream_ai_text) wait for this; it rejects when the
// orphaned call attempts could not be settled.
export function providerCallsAllowed() {
  return orphanedCallsSettled;
}

export async function start(view) {
  runtimeView = view;
  orphanedCallsSettled = runStep(view, steps.orphanedCalls);
  orphanedCallsSettled.catch(() => {});

  try {
    await runStep(view, steps.planningWriter);
  } catch (error) {
    try {
      await steps.planningWriter.withdraw();
    } catch {
      // the failure shown is the registration's, not the withdrawal's
    }
    view.showStartupFailed(PLANNING_FAILURE_PREFIX + errorText(error));
    return false;
  }

  view.showWorkspace();
  try {
    await runStep(view, steps.workspaceMounted);
  } catch {
    // the workspace stays usable; the step's state shows the failure
  }
  return true;
}
