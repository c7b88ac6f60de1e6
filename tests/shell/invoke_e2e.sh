#!/usr/bin/env bash
# Drives tarvend-invoke exactly as the page would, on a fresh data directory.
set -u
invoke="$1"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$(printf '%s\n' \
  '{"id":1,"cmd":"app_health","args":{}}' \
  '{"id":"two","cmd":"app_health"}' \
  '{"id":3,"cmd":"APP_HEALTH","args":{}}' \
  '{"id":4,"cmd":"app_health","args":{},"window":"second"}' \
  '{"id":5,"destroyWindow":"second"}' \
  '{"id":6,"dialog":null}' \
  'not json' \
  | XDG_DATA_HOME="$data" "$invoke" 2>"$data/stderr")
status=$?
[ $status -eq 0 ] || fail "exit status $status"
expected='{"id":1,"ok":"Tarvend is running"}
{"id":"two","ok":"Tarvend is running"}
{"id":3,"err":"Command APP_HEALTH not found"}
{"id":4,"ok":"Tarvend is running"}
{"id":5,"ok":null}
{"id":6,"ok":null}'
[ "$(printf '%s\n' "$out" | head -6)" = "$expected" ] || fail "unexpected output: $out"
printf '%s\n' "$out" | sed -n 7p | grep -q '^{"id":null,"err":"invalid request line: ' || fail "bad line not rejected: $out"
# At the end of input the provisioning runtime shuts down and says so.
[ "$(printf '%s\n' "$out" | sed -n '8,$p')" = '{"event":"provisioning-runtime-state-changed","payload":{"revision":3,"generation":1,"kind":"shutdown-stopped"}}' ] \
  || fail "shutdown event missing: $out"
[ -d "$data/local.morvik.desktop" ] || fail "data directory missing"
[ -d "$data/local.morvik.desktop/EBWebView" ] || fail "EBWebView directory missing"
grep -q "^Tarvend WebView profile path: $data/local.morvik.desktop/EBWebView\$" "$data/stderr" || fail "profile line missing: $(cat "$data/stderr")"

# A data directory that cannot be created fails the set-up step with its text.
touch "$data/blocked"
printf '' | XDG_DATA_HOME="$data/blocked" "$invoke" 2>"$data/stderr2" >/dev/null && fail "set-up should fail"
grep -q "^Failed to setup app: error encountered during setup hook: runtime directory unavailable: $data/blocked/local.morvik.desktop: " "$data/stderr2" \
  || fail "set-up failure text: $(cat "$data/stderr2")"
echo "1 passed, 0 failed"
