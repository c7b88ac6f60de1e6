#!/usr/bin/env bash
# The planning repository and the output-candidate conversion through the
# tarvend-invoke program itself, one request at a time as the page sends them (the
# writer session of each run comes from its own registration), on a fresh data
# directory: every answer compared whole. Then a later start reads what the first
# imported, and an import killed half-way leaves nothing half-stored.
set -u
invoke="$1"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export XDG_DATA_HOME="$data/home"
fail() { echo "FAIL: $*"; cat "$data"/stderr* 2>/dev/null; exit 1; }

# One run of the program as a co-process: `ask LINE` writes a request and reads the
# answer line into $answer; `finish` closes its input and checks the exit status.
start() {
  coproc RUN { "$invoke" 2>"$data/stderr.$1"; }
}
ask() {
  printf '%s\n' "$1" >&"${RUN[1]}"
  IFS= read -r -t 120 answer <&"${RUN[0]}" || fail "no answer to: $1"
}
finish() {
  local pid=$RUN_PID
  exec {RUN[1]}>&-
  wait "$pid"
  local status=$?
  [ "$status" -eq "${1:-0}" ] || fail "exit status $status, expected ${1:-0}"
}
expect() {  # expect ID JSON
  [ "$answer" = "{\"id\":$1,$2}" ] || fail "request $1 answered
  $answer
expected
  {\"id\":$1,$2}"
}
register() {  # the session of a new registration
  ask '{"id":0,"cmd":"planning_authority_register_producer","args":{"challengeChannel":"channel:1"}}'
  case "$answer" in
    '{"id":0,"ok":{"processGeneration":"'*) session=${answer#'{"id":0,"ok":'}; session=${session%'}'} ;;
    *) fail "registration: $answer" ;;
  esac
}

epoch=c56a4180-65aa-42ec-a945-5fd21dec0538
# Stored and answered with every object's keys sorted.
tail='"researchRoutines":[],"reviews":[],"routeCheckpoints":[],"routeNodes":[],"routineCheckIns":[],"schemaVersion":1,"taskCheckpoints":[]'
snapshot0='{"app":"MorVik","changeLogs":[{"action":"planning.initialized","id":"c1"}],"entityLinks":[],"experimentSummaries":[],"exportedAt":"2024-05-16T08:00:00.000Z","projects":[],"researchDirections":[{"id":"d1","title":"默认研究方向"}],'$tail',"tasks":[]}'
envelope0='{"envelopeVersion":1,"repositoryEpoch":"'$epoch'","revision":"0","snapshot":'$snapshot0'}'
snapshot1='{"app":"MorVik","changeLogs":[{"action":"planning.initialized","id":"c1"}],"entityLinks":[],"experimentSummaries":[],"exportedAt":"2024-05-16T09:00:00.000Z","projects":[{"directionId":"d1","id":"p1","name":"Bearing faults"}],"researchDirections":[{"id":"d1","title":"默认研究方向"}],'$tail',"tasks":[{"id":"t1","projectId":"p1","title":"Write up"}]}'
envelope1='{"envelopeVersion":1,"repositoryEpoch":"'$epoch'","revision":"1","snapshot":'$snapshot1'}'

start 1
register
ask '{"id":1,"cmd":"planning_repository_read","args":{"session":'"$session"'}}'
expect 1 '"ok":null'
# The page sends its keys in its own order; the back end answers them sorted.
ask '{"id":2,"cmd":"planning_repository_import","args":{"session":'"$session"',"envelope":{"revision":"0","snapshot":{"schemaVersion":1,"app":"MorVik","exportedAt":"2024-05-16T08:00:00.000Z","researchDirections":[{"title":"默认研究方向","id":"d1"}],"projects":[],"routeNodes":[],"routeCheckpoints":[],"taskCheckpoints":[],"researchRoutines":[],"routineCheckIns":[],"tasks":[],"reviews":[],"experimentSummaries":[],"entityLinks":[],"changeLogs":[{"id":"c1","action":"planning.initialized"}]},"repositoryEpoch":"'$epoch'","envelopeVersion":1}}}'
expect 2 '"ok":'"$envelope0"
ask '{"id":3,"cmd":"planning_repository_read","args":{"session":'"$session"'}}'
expect 3 '"ok":'"$envelope0"
ask '{"id":4,"cmd":"planning_repository_commit","args":{"session":'"$session"',"request":{"expectedEpoch":"'$epoch'","expectedRevision":"0","nextSnapshot":'"$snapshot1"'}}}'
expect 4 '"ok":{"envelope":'"$envelope1"',"expectedIdentity":{"repositoryEpoch":"'$epoch'","revision":"0"},"status":"committed"}'
ask '{"id":5,"cmd":"planning_repository_commit","args":{"session":'"$session"',"request":{"expectedEpoch":"'$epoch'","expectedRevision":"0","nextSnapshot":'"$snapshot0"'}}}'
expect 5 '"ok":{"currentIdentity":{"repositoryEpoch":"'$epoch'","revision":"1"},"expectedIdentity":{"repositoryEpoch":"'$epoch'","revision":"0"},"status":"revision_stale"}'
ask '{"id":6,"cmd":"planning_repository_commit","args":{"session":'"$session"',"request":{"expectedEpoch":"'$epoch'","expectedRevision":"1","nextSnapshot":'"$snapshot1"'}}}'
expect 6 '"ok":{"envelope":'"$envelope1"',"expectedIdentity":{"repositoryEpoch":"'$epoch'","revision":"1"},"status":"unchanged"}'

# An output candidate of the planning task t1, converted twice.
ask '{"id":7,"cmd":"db_save_record","args":{"tableName":"output_candidates","record":{"id":"oc1","project_id":"p1","task_id":"t1","title":"Paper draft","candidate_type":"paper","status":"draft","created_at":"2024-05-16T10:00:00Z","updated_at":"2024-05-16T10:00:00Z"}}}'
expect 7 '"ok":null'
conversion='{"candidateId":"oc1","expectedCandidateUpdatedAt":"2024-05-16T10:00:00Z","confirmedByUser":true,"allowUnresolvedGaps":false,"outputRecord":{"id":"o1","project_id":"p1","task_id":"t1","output_name":"Bearing paper","output_type":"paper","description":"From the draft","provenance":"{\"sourceCandidateId\":\"oc1\",\"confirmedByUser\":true}","created_at":"2024-05-17T08:00:00Z","updated_at":"2024-05-17T08:00:00Z"},"relationRecord":{"id":"r1","project_id":"p1","source_type":"outputCandidate","source_id":"oc1","target_type":"researchOutput","target_id":"o1","relation_type":"converted_to","created_at":"2024-05-17T08:00:00Z","updated_at":"2024-05-17T08:00:00Z"}}'
output='{"created_at":"2024-05-17T08:00:00Z","deleted_at":null,"description":"From the draft","experiment_id":null,"id":"o1","output_name":"Bearing paper","output_type":"paper","project_id":"p1","provenance":"{\"sourceCandidateId\":\"oc1\",\"confirmedByUser\":true}","status":"draft","structured_summary":"[]","task_id":"t1","updated_at":"2024-05-17T08:00:00Z","usable_for_paper":0}'
ask '{"id":8,"cmd":"db_convert_output_candidate","args":{"input":'"$conversion"'}}'
expect 8 '"ok":{"created":true,"output":'"$output"'}'
ask '{"id":9,"cmd":"db_convert_output_candidate","args":{"input":'"$conversion"'}}'
expect 9 '"ok":{"created":false,"output":'"$output"'}'
ask '{"id":10,"cmd":"db_get_record","args":{"tableName":"output_candidates","id":"oc1"}}'
case "$answer" in *'"status":"converted"'*'"updated_at":"2024-05-17T08:00:00Z"'*) ;; *) fail "candidate: $answer" ;; esac
ask '{"id":11,"cmd":"db_convert_output_candidate","args":{"input":{"candidateId":"oc2","confirmedByUser":false}}}'
expect 11 '"err":"OUTPUT_CONVERSION_CONFIRMATION_REQUIRED"'
finish

# A later start: a new producer session reads the same repository.
start 2
register
ask '{"id":1,"cmd":"planning_repository_read","args":{"session":'"$session"'}}'
expect 1 '"ok":'"$envelope1"
finish

# An import that ends the process half-way (records written and relations rebuilt,
# the completion record not yet) leaves nothing behind: the next start reads nothing
# and imports afresh.
export XDG_DATA_HOME="$data/crash"
export TARVEND_FAULT_POINTS="planning.import.completion=exit:86"
start 3
register
printf '%s\n' '{"id":1,"cmd":"planning_repository_import","args":{"session":'"$session"',"envelope":'"$envelope0"'}}' >&"${RUN[1]}"
finish 86
unset TARVEND_FAULT_POINTS
start 4
register
ask '{"id":1,"cmd":"planning_repository_read","args":{"session":'"$session"'}}'
expect 1 '"ok":null'
ask '{"id":2,"cmd":"planning_repository_import","args":{"session":'"$session"',"envelope":'"$envelope0"'}}'
expect 2 '"ok":'"$envelope0"
finish

echo "1 passed, 0 failed"
