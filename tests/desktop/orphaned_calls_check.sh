#!/usr/bin/env bash
# The desktop program settles the AI call attempts an earlier run left started: the
# page of a new process generation settles each as failed with the orphaned code,
# its fixed message and retryable true, and leaves settled attempts alone. A second
# page load in the same process (the page reloaded) settles nothing.
#
#   orphaned_calls_check.sh TARVEND CLOSE_WINDOW TARVEND_INVOKE
#
# Skipped only when xvfb-run is not installed (need_xvfb_run).
set -uo pipefail
source "$(dirname "$0")/desktop_lib.sh"
desktop_enter "$0" "$@"
program=$2
closer=$3
invoke=$4

refs='[{"field":"constraintDescriptor","module":"ai","entityType":"system","constraintCategory":"NORMAL_QA","constraintLifecycle":"ACTIVE","sharedInvariantRef":"morvik.ai.constraint.shared_invariant","sharedInvariantVersion":2,"boundedPolicyRefs":["morvik.ai.policy.normal_qa.presentation"],"constraintRef":"morvik.ai.constraint.normal_qa","constraintVersion":26}]'
prepare() {  # the line preparing chat attempt $2 of conversation $3 as request $1
  printf '{"id":%s,"cmd":"db_prepare_ai_call_attempt","args":{"input":{"conversationId":"%s","attemptId":"%s","requestId":"%s","purpose":"chat_response","userMessage":{"id":"ai-message-user-%s","content":"What does the pilot show?","createdAt":"2025-03-01T10:00:00.000Z"},"provider":"deepseek","model":"deepseek-chat","contextPackageId":"package-1","contextPackageVersion":"v3","contextSourceRefs":%s,"warnings":[],"promptPackageId":"prompt-1","promptCreatedAt":"2025-03-01T10:00:00.000Z","startedAt":"2025-03-01T10:00:00.000Z"}}}\n' \
    "$1" "$3" "$2" "$2" "$2" "$refs"
}

# An earlier run: a call in progress in c1 when it ended, and a call in c2 that had
# already failed.
# The whole output is read before it is judged, so that no reader leaves early.
earlier=$({
  printf '%s\n' '{"id":1,"cmd":"db_create_ai_conversation","args":{"input":{"id":"c1","stableKey":"global-ai-chat/c1","createdAt":"2025-01-02T03:04:05.000Z"}}}'
  printf '%s\n' '{"id":2,"cmd":"db_create_ai_conversation","args":{"input":{"id":"c2","stableKey":"global-ai-chat/c2","createdAt":"2025-01-02T03:04:05.000Z"}}}'
  prepare 3 r1 c1
  prepare 4 r2 c2
  printf '%s\n' '{"id":5,"cmd":"db_settle_ai_call_attempt_failure","args":{"input":{"attemptId":"r2","errorCode":"provider_timeout","errorRetryable":true,"settledAt":"2025-03-01T10:00:30.000Z"}}}'
} | "$invoke" 2>/dev/null) || fail "tarvend-invoke ended with status $? in the earlier run"
[ "$(grep -c '"ok"' <<<"$earlier")" -eq 5 ] || fail "the earlier run's calls were not prepared: $earlier"

# The page settles r1 only, then (reloaded once the workspace is shown) loads again
# in the same process and settles nothing.
export TARVEND_DESKTOP_RELOAD_AFTER=reference_owner_formal_switch_bridge
start_program "$program"
wait_for "^tarvend-trace: reply main #[0-9]+ db_settle_ai_call_attempt_failure ok "
wait_for "^tarvend-trace: page-reload main"
# The reloaded page has asked for the generation and been shown its workspace again.
wait_for "^tarvend-trace: reply main #[0-9]+ reference_owner_formal_switch_bridge ok " 2
close_and_wait "$closer"
unset TARVEND_DESKTOP_RELOAD_AFTER
expect_clean_page
[ "$(grep -Ec "request main #[0-9]+ observe_save_as_process_generation$" "$log")" -eq 2 ] ||
  fail "each page load asks for the process generation once"
[ "$(grep -Ec "request main #[0-9]+ db_list_ai_conversations$" "$log")" -eq 1 ] ||
  fail "the reloaded page looked for orphaned calls again"
[ "$(grep -Ec "request main #[0-9]+ db_settle_ai_call_attempt_failure$" "$log")" -eq 1 ] ||
  fail "other than one settlement: $(grep -E "db_settle" "$log")"

# What the page stored, read by the next process.
answers=$(printf '%s\n' \
  '{"id":1,"cmd":"db_read_ai_conversation","args":{"conversationId":"c1"}}' \
  '{"id":2,"cmd":"db_read_ai_conversation","args":{"conversationId":"c2"}}' | "$invoke" 2>/dev/null)
c1=$(printf '%s\n' "$answers" | grep '^{"id":1,')
c2=$(printf '%s\n' "$answers" | grep '^{"id":2,')
message='The prior application runtime ended before this AI execution reached durable terminal settlement. The Provider outcome is unknown; the system did not retry or create a business effect.'
case "$c1" in
  *'"id":"r1",'*'"status":"failed",'*'"errorCode":"call_attempt_execution_orphaned","errorMessage":"'"$message"'","errorRetryable":true,"startedAt"'*'"settledAt":"'*) ;;
  *) fail "r1 was not settled as orphaned: $c1" ;;
esac
case "$c2" in
  *'"errorCode":"provider_timeout","errorRetryable":true,"startedAt":"2025-03-01T10:00:00.000Z","settledAt":"2025-03-01T10:00:30.000Z"'*) ;;
  *) fail "the settled r2 was changed: $c2" ;;
esac

echo "the attempt left started was settled once as orphaned, and the reloaded page settled nothing"
exit 0
