#!/usr/bin/env bash
# The desktop program reaches a planning repository on its first start: the page
# registers as the planning writer, finds the repository empty, imports a fresh
# envelope and reads it back before it shows the workspace. A second start on the
# same data reads that repository and imports nothing. A start whose import is
# refused withdraws the page's registration and shows only the failure.
#
#   planning_start_check.sh TARVEND CLOSE_WINDOW TARVEND_INVOKE
#
# Between the two starts tarvend-invoke, which pairs with the repository exactly as
# the desktop window does, reads what the page imported. Skipped only when xvfb-run
# is not installed (need_xvfb_run).
set -uo pipefail
source "$(dirname "$0")/desktop_lib.sh"
desktop_enter "$0" "$@"
program=$2
closer=$3
invoke=$4

reply() {  # the trace pattern of a reply of the page's command $1 with the hash $2
  echo "^tarvend-trace: reply main #[0-9]+ $1 ok sha256=$2\$"
}
any='[0-9a-f]{64}'
nothing=$(sha256_of 'null')
recoveries=$(sha256_of '{"status":"recoveries","items":[]}')

# First start: register, read nothing, import, read back, then the workspace.
start_program "$program"
wait_for "$(reply planning_authority_register_producer "$any")"
wait_for "$(reply planning_repository_read "$nothing")"
wait_for "$(reply planning_repository_import "$any")"
wait_for "$(reply reference_owner_formal_switch_bridge "$recoveries")"
close_and_wait "$closer"
expect_clean_page
order=$(grep -Eo "request main #[0-9]+ planning_[a-z_]+" "$log" | sed 's/.* //' | tr '\n' ';')
[ "$order" = "planning_authority_register_producer;planning_repository_read;planning_repository_import;planning_repository_read;" ] ||
  fail "first start's planning calls: $order"
first_read=$(grep -Eo "planning_repository_read ok sha256=$any" "$log" | tail -1 | sed 's/.*=//')
cp "$log" "$work/first.log"

# What the page imported, read as the same writer would.
coproc RUN { "$invoke" 2>/dev/null; }
reader=$RUN_PID
printf '%s\n' '{"id":1,"cmd":"planning_authority_register_producer","args":{"challengeChannel":"channel:1"}}' >&"${RUN[1]}"
IFS= read -r -t "$desktop_wait" registered <&"${RUN[0]}" || fail "tarvend-invoke did not answer"
session=${registered#'{"id":1,"ok":'}
session=${session%'}'}
printf '%s\n' '{"id":2,"cmd":"planning_repository_read","args":{"session":'"$session"'}}' >&"${RUN[1]}"
IFS= read -r -t "$desktop_wait" stored <&"${RUN[0]}" || fail "tarvend-invoke did not answer the read"
exec {RUN[1]}>&-
wait "$reader"
envelope=${stored#'{"id":2,"ok":'}
envelope=${envelope%'}'}
case "$envelope" in
  '{"envelopeVersion":1,"repositoryEpoch":"'*'","revision":"0","snapshot":{"app":"MorVik",'*'"researchDirections":[{'*'"title":"默认研究方向"'*) ;;
  *) fail "the imported repository: $stored" ;;
esac
[ "$(sha256_of "$envelope")" = "$first_read" ] || fail "the page read back another envelope than was stored: $stored"

# Second start: the page reads the same repository and imports nothing.
start_program "$program"
wait_for "$(reply planning_repository_read "$first_read")"
wait_for "$(reply reference_owner_formal_switch_bridge "$recoveries")"
close_and_wait "$closer"
expect_clean_page
order=$(grep -Eo "request main #[0-9]+ planning_[a-z_]+" "$log" | sed 's/.* //' | tr '\n' ';')
[ "$order" = "planning_authority_register_producer;planning_repository_read;" ] ||
  fail "second start's planning calls: $order"

# A first start over older work that the page holds no planning data for: the
# import is refused, the page withdraws its registration and shows only the
# start-up failure (the workspace never asks for anything).
export XDG_DATA_HOME=$work/older
mkdir -p "$XDG_DATA_HOME"
# The whole output is read before it is judged: a reader that left at the answer
# would close the pipe on the lines that follow it.
saved=$(printf '%s\n' '{"id":1,"cmd":"db_save_record","args":{"tableName":"tasks","record":{"id":"t-old","project_id":"p1","title":"T","description":"","task_type":"writing","priority":"medium","status":"todo","acceptance_criteria":"","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"}}}' |
  "$invoke" 2>/dev/null) || fail "tarvend-invoke ended with status $? while saving the older task"
grep -qxF '{"id":1,"ok":null}' <<<"$saved" || fail "the older task was not saved: $saved"
start_program "$program"
refused=$(sha256_of '"PLANNING_MISSING_SOURCE_WITH_EXISTING_FACTS"')
wait_for "^tarvend-trace: reply main #[0-9]+ planning_repository_import err sha256=$refused\$"
wait_for "$(reply planning_authority_revoke_producer "$(sha256_of '{"status":"PlanningSessionRevoked"}')")"
close_and_wait "$closer"
order=$(grep -Eo "request main #[0-9]+ planning_[a-z_]+" "$log" | sed 's/.* //' | tr '\n' ';')
[ "$order" = "planning_authority_register_producer;planning_repository_read;planning_repository_import;planning_authority_revoke_producer;" ] ||
  fail "a failed start's planning calls: $order"
if grep -Eq "request main #[0-9]+ (reference_owner_formal_switch_bridge|db_get_runtime_identity)" "$log"; then
  fail "the workspace was shown after a failed start"
fi

echo "the first start imported a planning repository, the second read it, and a refused import stopped the start"
exit 0
