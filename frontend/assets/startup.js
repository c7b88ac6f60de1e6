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
import { errorText, invoke } from "./backend.js";
import { openPlanningRepository, withdrawPlanningWriter } from "./planning.js";

export const PLANNING_FAILURE_PREFIX = "Tarvend startup failed: Planning authority is unavailable. ";

export const steps = {
  orphanedCalls: {
    key: "step.orphanedCalls",
    available: false,
    // observe_save_as_process_generation; when the generation differs from the one
    // stored under "morvik.ai.call-attempt-lifecycle.completed-process-generation.v1":
    // db_list_ai_conversations, db_read_ai_conversation, db_settle_ai_call_attempt_failure.
    async run() {},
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
    // provisioning_runtime_mark_main_window_ready and the interrupted Save As scan join
    // this step with their subsystems.
    async run() {
      await discoverSwitchRecoveries();
    },
  },
};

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
