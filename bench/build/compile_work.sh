#!/usr/bin/env bash
# Compile work of a cold build, in CPU seconds per target, for comparing changes to the build on
# a machine that may be busy: `bench/build/compile_work.sh main|asan [JOBS]` from the checkout's
# top builds into build-work-TREE/ with the compiler cache off, the flags scripts/test or
# scripts/sanitize use, and the targets they build, then prints each target's compile seconds,
# the link seconds, the heaviest units and the whole.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=${1:?main or asan}
jobs=${2:-$(nproc)}
dir=build-work-$tree
here=$PWD/bench/build
rm -rf "$dir"; mkdir -p "$dir"
export CCACHE_DISABLE=1 MORVANE_COMPILE_LOG=$PWD/$dir/compile-times.log
page=()
[[ -f ui/build/index.html ]] && page=(-DMORVANE_BUILD_PAGE=OFF)
common=(-S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$here/timed-cxx" -DCMAKE_C_COMPILER="$here/timed-cc" "${page[@]}")
if [[ $tree == main ]]; then
  flags="-O2 -g1 -DNDEBUG -fdebug-prefix-map=$PWD=."
  cmake "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >"$dir/configure.log"
  rm -f "$MORVANE_COMPILE_LOG"
  targets=(all)
else
  sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  flags="-O1 -g1 -fdebug-prefix-map=$PWD=. $sanitize -Wno-maybe-uninitialized -Wno-mismatched-new-delete"
  cmake "${common[@]}" -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_FLAGS_SANITIZE="$flags" \
    -DCMAKE_CXX_FLAGS_SANITIZE="$flags" -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="$sanitize" >"$dir/configure.log"
  rm -f "$MORVANE_COMPILE_LOG"
  mapfile -t targets < <(ninja -C "$dir" -t targets all | grep -oP '^[A-Za-z0-9_]+_tests(?=: phony)' | grep -v '^cmake_' | sort -u)
  targets+=(morvane-ipc)
fi
start=$(date +%s)
cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >"$dir/build.log"
wall=$(($(date +%s) - start))
# A line is "user system elapsed output"; a unit's target is the folder its object sits in.
awk -v wall="$wall" '
  { cpu = $1 + $2; total += cpu
    t = $4; if (t ~ /\.dir\//) { sub(/\.dir\/.*/, "", t); sub(/.*CMakeFiles\//, "", t) } else t = "(links)"
    per[t] += cpu
    if (cpu > top[5]) { top[5] = cpu; name[5] = $4; for (i = 5; i > 1 && top[i] > top[i-1]; i--) { x = top[i]; top[i] = top[i-1]; top[i-1] = x; y = name[i]; name[i] = name[i-1]; name[i-1] = y } } }
  END {
    for (t in per) printf "%9.1f  %s\n", per[t], t | "sort -rn"
    close("sort -rn")
    print "heaviest steps:"; for (i = 1; i <= 5; i++) if (name[i] != "") printf "%9.1f  %s\n", top[i], name[i]
    printf "compile work: %.0f CPU-s (%.1f CPU-min), %d steps, %d s wall\n", total, total / 60, NR, wall }' \
  "$MORVANE_COMPILE_LOG"
