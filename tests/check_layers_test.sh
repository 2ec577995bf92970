#!/usr/bin/env bash
# scripts/check-layers passes on the tree as it is and fails on planted breaches: an include of a
# library above, an include of a library that is not declared, a link to a library above, a link
# that no file includes, a link that must never be (directly or through another library), a known
# breach that no longer happens, and a chain of links deeper than allowed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {
  rm -rf "$work/tree"; mkdir -p "$work/tree/scripts"
  cp -r "$src/common" "$src/rangepatch" "$src/inffile" "$src/legacy" "$src/server" "$work/tree/"
  cp "$src/scripts/check-layers" "$work/tree/scripts/"
}
expect_failure() {  # expect_failure <what> <expected line>
  local out
  if out=$("$work/tree/scripts/check-layers" "$work/tree"); then
    echo "FAIL: $1 passed the check"; exit 1
  fi
  grep -qF -- "$2" <<<"$out" || { echo "FAIL: $1 reported as:"; echo "$out"; exit 1; }
  echo "ok: $1"
}

plant_library() {  # plant_library <name> <dir under server/> <header its file includes> <links...>
  local name=$1 dir=$2 header=$3
  shift 3
  mkdir -p "$work/tree/server/$dir"
  printf '#include "%s"\n' "$header" >"$work/tree/server/$dir/planted.cpp"
  printf 'kelm_library(%s DIRS ${d}/%s LINK %s)\n' "$name" "$dir" "$*" >>"$work/tree/server/CMakeLists.txt"
}

copy
"$work/tree/scripts/check-layers" "$work/tree" || { echo "FAIL: the tree itself does not pass"; exit 1; }
echo "ok: the tree passes"

copy
printf '#include "server/config/config.hpp"\n' >>"$work/tree/common/types/value.cpp"
expect_failure "common including server" \
  "common/types/value.cpp: includes server/config/config.hpp of vozarerid-config, a library above kelm-common-base"

copy
printf '#include "server/logging/log_settings.hpp"\n' >>"$work/tree/server/redis/url.cpp"
expect_failure "Redis including the daemon's logging" \
  "server/redis/url.cpp: includes server/logging/log_settings.hpp of vozarerid-logging, a library above vozarerid-redis"

copy
printf '#include "server/backend/mysql/connection.hpp"\n' >>"$work/tree/rangepatch/zsync.cpp"
expect_failure "rangepatch including server" \
  "rangepatch/zsync.cpp: includes server/backend/mysql/connection.hpp of vozarerid-backend-mysql, a library above kelm-rangepatch"

copy
printf '#include "common/package/archive.hpp"\n' >>"$work/tree/rangepatch/zsync.cpp"
expect_failure "rangepatch including a library that uses it" \
  "rangepatch/zsync.cpp: includes common/package/archive.hpp of kelm-common-package, a library above kelm-rangepatch"

copy
printf '#include "common/objects/host.hpp"\n' >>"$work/tree/server/redis/url.cpp"
expect_failure "an include of an undeclared library" \
  "server/redis/url.cpp: includes common/objects/host.hpp of kelm-common-objects, which vozarerid-redis does not declare"

copy
sed -i 's/kelm_library(kelm-common-base DIRS ${d}\/types ${d}\/exceptions ${d}\/logging ${d}\/utils/& LINK kelm-common-crypto/' "$work/tree/common/CMakeLists.txt"
expect_failure "a link to a library above" "kelm-common-base: links kelm-common-crypto, a library above it"

copy
sed -i 's/kelm_library(kelm-common-objects DIRS ${d}\/objects LINK kelm-common-base/& kelm-common-crypto/' "$work/tree/common/CMakeLists.txt"
expect_failure "a link that no file includes" "kelm-common-objects: links kelm-common-crypto, which none of its files includes"

copy
plant_library vozarerid-backend-planted backend/planted server/http/http_server.hpp vozarerid-http
expect_failure "a backend library linking HTTP" \
  "vozarerid-backend-planted: links vozarerid-http, which it must never link"

copy
plant_library vozarerid-backend-planted backend/planted server/metrics/web/routers.hpp vozarerid-metrics-web
expect_failure "a backend library linking the routes through the metrics" \
  "vozarerid-backend-planted: links vozarerid-application, which it must never link (vozarerid-backend-planted -> vozarerid-metrics-web -> vozarerid-application)"

copy
sed -i 's/TEST_LINK kelm-common-testing vozarerid-redis vozarerid-method-groups)/TEST_LINK kelm-common-testing vozarerid-redis vozarerid-method-groups vozarerid-main)/' \
  "$work/tree/server/CMakeLists.txt"
expect_failure "the backend's test program linking the worker" \
  "the tests of vozarerid-backend-core link vozarerid-worker, which they must never link"

copy
sed -i 's/^KNOWN: .*/KNOWN = {("vozarerid-backend-hwaudit", "vozarerid-http")}/' "$work/tree/scripts/check-layers"
expect_failure "a known breach that is gone" \
  "vozarerid-backend-hwaudit no longer links vozarerid-http: remove the pair from the known list"

copy
plant_library vozarerid-planted planted server/main/dispatch.hpp vozarerid-main
expect_failure "a chain one library deeper than allowed" "the deepest chain passes through"
out=$("$work/tree/scripts/check-layers" "$work/tree" || true)
grep -qF "chain, " <<<"$out" && grep -F "chain, " <<<"$out" | grep -qF ": vozarerid-planted -> vozarerid-main -> " ||
  { echo "FAIL: the deepest chain does not start at the planted library"; exit 1; }
