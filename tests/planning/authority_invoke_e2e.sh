#!/usr/bin/env bash
# The lease and planning producer commands through the tarvend-invoke program itself,
# as the page sends them, on a fresh data directory.
set -u
invoke="$1"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

project_write='[{"key":{"kind":"project","projectId":"p"},"mode":"write"}]'
out=$(printf '%s\n' \
  '{"id":1,"cmd":"owner_authority_try_acquire_many","args":{"requestId":"r1","requests":'"$project_write"'}}' \
  '{"id":2,"cmd":"owner_authority_try_acquire_many","args":{"requestId":"r2","requests":'"$project_write"'},"window":"second"}' \
  '{"id":3,"cmd":"owner_authority_try_acquire_many","args":{"requestId":"r3","requests":[{"key":{"kind":"owner","ownerType":"review","ownerId":"x"},"mode":"write"}]},"window":"second"}' \
  '{"id":4,"destroyWindow":"second"}' \
  '{"id":5,"cmd":"owner_authority_try_acquire_many","args":{"requestId":"r4","requests":[{"key":{"kind":"owner","ownerType":"review","ownerId":"x"},"mode":"write"}]},"window":"third"}' \
  '{"id":6,"cmd":"owner_authority_try_acquire_many","args":{"requestId":"r5","requests":'"$project_write"'},"window":"third"}' \
  '{"id":7,"cmd":"planning_authority_register_producer","args":{"challengeChannel":"channel:3"},"window":"third"}' \
  '{"id":8,"cmd":"planning_authority_register_producer","args":{"challengeChannel":"channel:3"}}' \
  '{"id":9,"cmd":"planning_authority_register_producer","args":{"challengeChannel":"channel:4"}}' \
  '{"id":10,"cmd":"planning_authority_revoke_producer","args":{"producerCapability":"stale","producerSessionGeneration":2,"transportGeneration":2}}' \
  '{"id":11,"cmd":"planning_authority_revoke_producer","args":{"producerCapability":"stale","producerSessionGeneration":"2","transportGeneration":2}}' \
  | XDG_DATA_HOME="$data" "$invoke" 2>"$data/stderr")
status=$?
[ $status -eq 0 ] || fail "exit status $status: $(cat "$data/stderr")"
line() { printf '%s\n' "$out" | grep "^{\"id\":$1,"; }

line 1 | grep -q '"ok":{"token":"[0-9a-f-]\{36\}","requestId":"r1","holderKind":"callerBound","registryGeneration":"[0-9a-f-]\{36\}","requests":\[{"key":{"kind":"project","projectId":"p"},"mode":"write"}\]}}$' \
  || fail "grant: $(line 1)"
[ "$(line 2)" = '{"id":2,"err":"AUTHORITY_LEASE_BUSY"}' ] || fail "busy: $(line 2)"
line 3 | grep -q '"ok":' || fail "second window's own key: $(line 3)"
# Destroying "second" freed its owner key, and only its: main's project stays taken.
line 5 | grep -q '"ok":' || fail "freed key: $(line 5)"
[ "$(line 6)" = '{"id":6,"err":"AUTHORITY_LEASE_BUSY"}' ] || fail "main's lease: $(line 6)"
[ "$(line 7)" = '{"id":7,"err":{"code":"PLANNING_PRODUCER_WINDOW_CONFLICT","status":"PlanningProducerConflict"}}' ] \
  || fail "producer from another window: $(line 7)"
line 8 | grep -q '"ok":{"processGeneration":"[0-9a-f-]\{36\}","producerSessionGeneration":1,"transportGeneration":1,"producerCapability":"[0-9a-f-]\{36\}"}}$' \
  || fail "first registration: $(line 8)"
line 9 | grep -q '"producerSessionGeneration":2,"transportGeneration":2,' || fail "second registration: $(line 9)"
[ "$(line 10)" = '{"id":10,"err":{"code":"PLANNING_ATTESTATION_SESSION_MISMATCH","status":"PlanningAttestationSessionMismatch"}}' ] \
  || fail "stale revoke: $(line 10)"
line 11 | grep -q '"err":"invalid args `producerSessionGeneration` for command `planning_authority_revoke_producer`: ' \
  || fail "mistyped generation: $(line 11)"
# Every process has its own generation: the leases and the producer name the same one.
gen1=$(line 1 | sed 's/.*"registryGeneration":"\([^"]*\)".*/\1/')
gen8=$(line 8 | sed 's/.*"processGeneration":"\([^"]*\)".*/\1/')
[ "$gen1" = "$gen8" ] || fail "generations differ: $gen1 $gen8"
echo "1 passed, 0 failed"
