#!/usr/bin/env bash
# scripts/ctest-retried names the tests that passed only at their second try, after the failure
# lines of each test that failed at its last: read from a small hand-written log (with test output
# that looks like the log's own lines), and from the log of a real ctest run over a tiny project
# with a test that fails once.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect() {  # expect <what> <expected line> <command...>
  local what=$1 want=$2 got
  shift 2
  got=$("$@") || true
  [ "$got" = "$want" ] || { echo "FAIL: $what: got '$got', want '$want'"; exit 1; }
  echo "ok: $what"
}

block() {  # block <name> <Passed|Failed> [output line...]
  local name=$1 status=$2
  shift 2
  printf '1/3 Testing: %s\n1/3 Test: %s\nCommand: "/bin/true"\nOutput:\n%s\n' "$name" "$name" "$(printf -- '-%.0s' {1..58})"
  for line in "$@"; do printf '%s\n' "$line"; done
  printf '<end of output>\nTest time =   0.01 sec\n%s\nTest %s.\n"%s" end time: Dec 15 10:11 UTC\n\n' \
    "$(printf -- '-%.0s' {1..58})" "$status" "$name"
}

{
  echo "Start testing: Dec 15 10:11 UTC"
  block Flaky.First Failed
  block Steady.Passes Passed "2/3 Test: Lookalike.InOutput" "Test Failed."
  block Broken.Twice Failed
  block Flaky.First Passed
  block Broken.Twice Failed "[ RUN      ] Broken.Twice" "/src/a_test.cpp:12: Failure" "Expected: true" \
    "some log line" "[  FAILED  ] Broken.Twice (3 ms)"
  block "Params/Case.Second/1" Failed "Test Passed."
  block "Params/Case.Second/1" Passed
} >"$work/mixed.log"
broken=$'failed: Broken.Twice\n  /src/a_test.cpp:12: Failure\n  Expected: true\n  [  FAILED  ] Broken.Twice (3 ms)'
expect "a hand-written log" "$broken"$'\nretried: Flaky.First Params/Case.Second/1' "$src/scripts/ctest-retried" --log "$work/mixed.log"

{
  echo "Start testing: Dec 15 10:11 UTC"
  block Steady.Passes Passed
  block Broken.Twice Failed
  block Broken.Twice Failed
} >"$work/none.log"
expect "a log without retried tests" $'failed: Broken.Twice\nretried: none' "$src/scripts/ctest-retried" --log "$work/none.log"

expect "a build directory without a log" "retried: unknown (No such file or directory: $work/Testing/Temporary/LastTest.log)" \
  "$src/scripts/ctest-retried" "$work"

for d in whole part; do mkdir -p "$work/$d/Testing/Temporary"; done
cp "$work/mixed.log" "$work/whole/Testing/Temporary/LastTest.log"
{
  echo "Start testing: Dec 15 10:11 UTC"
  block Daemon.Flaky Failed
  block Daemon.Flaky Passed
} >"$work/part/Testing/Temporary/LastTest.log"
expect "the runs of a tree and of its subdirectory" "$broken"$'\nretried: Flaky.First Params/Case.Second/1 Daemon.Flaky' \
  "$src/scripts/ctest-retried" "$work/whole" "$work/part"

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(retried NONE)
enable_testing()
add_test(NAME fails_once COMMAND sh -c "[ -f once ] || { touch once; exit 1; }")
add_test(NAME passes COMMAND true)
add_test(NAME fails_always COMMAND false)
CMAKE
cmake -S "$work/project" -B "$work/build" >/dev/null
if ctest --test-dir "$work/build" --repeat until-pass:2 >/dev/null 2>&1; then
  echo "FAIL: ctest passed with a test that always fails"; exit 1
fi
expect "a real ctest run" $'failed: fails_always\nretried: fails_once' "$src/scripts/ctest-retried" "$work/build"
