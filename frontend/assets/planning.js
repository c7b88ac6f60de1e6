// The page's side of the planning repository. The page is the one planning writer:
// it registers over a challenge channel, keeps the writer session it is given, and
// presents it with every repository command. On the first start the repository is
// empty and the page imports its first envelope once: the planning data it kept in
// local storage before the repository existed, or a fresh initial one.
import { Channel, invoke } from "./backend.js";
import { t } from "./i18n.js";

// Where the page kept its planning data before the repository existed; imported
// once, then left alone.
export const OLDER_SNAPSHOT_KEY = "morvik.planning.v1";

const COLLECTIONS = [
  "researchDirections",
  "projects",
  "routeNodes",
  "routeCheckpoints",
  "taskCheckpoints",
  "researchRoutines",
  "routineCheckIns",
  "tasks",
  "reviews",
  "experimentSummaries",
  "entityLinks",
  "changeLogs",
];

// A review's structured state lives with the review lifecycle, not here.
const REVIEW_SECOND_LAYER_KEYS = [
  "reviewType",
  "outlineSections",
  "structuredRevision",
  "descriptorIdentity",
  "structuredLifecycleEvidence",
  "structuredLifecycleStatus",
];

let session = null;
let challengeChannel = null;
let repository = null;

// The envelope last read from the back end, or null.
export function planningRepository() {
  return repository;
}

// A random version-4 UUID, lower case and hyphenated.
function uuidV4() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The first envelope of a new repository: one default research direction and the
// change-log entry that records it; every other collection empty.
export function freshEnvelope(now = new Date()) {
  const at = now.toISOString();
  const snapshot = { app: "MorVik", schemaVersion: 1, exportedAt: at };
  for (const key of COLLECTIONS) snapshot[key] = [];
  const direction = {
    id: uuidV4(),
    title: t("planning.defaultDirection"),
    description: "",
    status: "active",
    createdAt: at,
    updatedAt: at,
  };
  snapshot.researchDirections.push(direction);
  snapshot.changeLogs.push({
    id: uuidV4(),
    entityType: "researchDirection",
    entityId: direction.id,
    action: "created",
    summary: t("planning.initialized"),
    createdAt: at,
  });
  return { envelopeVersion: 1, repositoryEpoch: uuidV4(), revision: "0", snapshot };
}

// The planning data the page kept before the repository existed, as its raw text and
// as the envelope to import: the same, but that reviews lose their second-layer keys.
// Null when there is none. A text that is not JSON is sent as it is (with no
// envelope), so that the back end refuses the import and the start-up says why.
function olderSnapshot() {
  let raw = null;
  try {
    raw = window.localStorage.getItem(OLDER_SNAPSHOT_KEY);
  } catch {
    return null;
  }
  if (raw === null) return null;
  let envelope = null;
  try {
    envelope = JSON.parse(raw);
  } catch {
    return { raw, envelope: null };
  }
  const reviews = envelope?.snapshot?.reviews;
  if (Array.isArray(reviews)) {
    for (const review of reviews) {
      if (review && typeof review === "object") {
        for (const key of REVIEW_SECOND_LAYER_KEYS) delete review[key];
      }
    }
  }
  return { raw, envelope };
}

function sessionArgs() {
  return {
    producerCapability: session.producerCapability,
    producerSessionGeneration: session.producerSessionGeneration,
    transportGeneration: session.transportGeneration,
  };
}

// A record's lifecycle as a challenge answer names it.
function lifecycleOf(record) {
  if (!record) return "missingForCreate";
  if (typeof record.deletedAt === "string" && record.deletedAt !== "") return "deleted";
  if ((typeof record.archivedAt === "string" && record.archivedAt !== "") || record.status === "archived") {
    return "archived";
  }
  return "active";
}

// Answers a challenge from the repository state the page holds: the owner and its
// project must be live in it.
async function answerChallenge(challenge) {
  if (!session) return;
  const snapshot = repository?.snapshot ?? {};
  const project = (snapshot.projects ?? []).find((p) => p.id === challenge.projectId);
  const owners = challenge.owner === "Review" ? snapshot.reviews : snapshot.experimentSummaries;
  const owner = (owners ?? []).find((o) => o.id === challenge.ownerId);
  const projectLifecycle = lifecycleOf(project);
  const ownerLifecycle = lifecycleOf(owner);
  const accepted = projectLifecycle === "active" && ownerLifecycle === "active";
  const attestation = {
    ...challenge,
    repositoryEpoch: repository?.repositoryEpoch ?? null,
    repositoryRevision: repository?.revision ?? null,
    projectLifecycle,
    ownerLifecycle,
    authorityStatus: accepted ? "accepted" : "rejected",
    rejectionReason: accepted ? null : `project ${projectLifecycle}, owner ${ownerLifecycle}`,
  };
  try {
    await invoke("planning_authority_submit_attestation", { ...sessionArgs(), attestation });
  } catch (error) {
    console.warn("a planning challenge was not answered", error);
  }
}

// Registers the page as the planning writer, reads the repository, imports the
// first envelope when it holds nothing, and reads it back. Any failure rejects.
export async function openPlanningRepository() {
  challengeChannel = new Channel(answerChallenge);
  session = await invoke("planning_authority_register_producer", { challengeChannel });
  let envelope = await invoke("planning_repository_read", { session });
  if (envelope === null) {
    const older = olderSnapshot();
    const first = older ?? { raw: null, envelope: freshEnvelope() };
    await invoke("planning_repository_import", { session, envelope: first.envelope, sourceRaw: first.raw });
    envelope = await invoke("planning_repository_read", { session });
    if (envelope === null) throw "PLANNING_IMPORT_READBACK_MISSING";
  }
  repository = envelope;
  return envelope;
}

// Ends the writer session, when there is one.
export async function withdrawPlanningWriter() {
  if (!session) return;
  const args = sessionArgs();
  session = null;
  repository = null;
  challengeChannel?.close();
  challengeChannel = null;
  await invoke("planning_authority_revoke_producer", args);
}
