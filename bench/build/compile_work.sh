#!/usr/bin/env bash
# Compile work of a cold build, in CPU seconds per target, for comparing changes to the build on
# a machine that may be busy: `bench/build/compile_work.sh main|asan|fuzz [JOBS]` from the
# checkout's top builds into build-work-TREE/ with the compiler cache off, the flags scripts/test,
# scripts/sanitize or scripts/fuzz use, and the targets they build, then prints each target's
# compile seconds, the link seconds, the heaviest steps and the whole. Every step's seconds stay
# in build-work-TREE/steps.txt, heaviest first, to compare two trees step by step.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=${1:?main, asan or fuzz}
jobs=${2:-$(nproc)}
dir=build-work-$tree
here=$PWD/bench/build
rm -rf "$dir"; mkdir -p "$dir"
export CCACHE_DISABLE=1 MORVANE_COMPILE_LOG=$PWD/$dir/compile-times.log
page=()
[[ -f ui/build/index.html ]] && page=(-DMORVANE_BUILD_PAGE=OFF)
common=(-B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$here/timed-cxx" -DCMAKE_C_COMPILER="$here/timed-cc")
targets=(all)
case $tree in
  main)
    flags="-O2 -g1 -DNDEBUG -fdebug-prefix-map=$PWD=."
    cmake -S . "${common[@]}" "${page[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >"$dir/configure.log" ;;
  asan)
    # The flags of scripts/sanitize.
    sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    flags="-Og -g1 -fdebug-prefix-map=$PWD=. $sanitize --param=asan-instrumentation-with-call-threshold=0"
    flags+=" -Wno-maybe-uninitialized -Wno-mismatched-new-delete"
    cmake -S . "${common[@]}" "${page[@]}" -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_FLAGS_SANITIZE="$flags" \
      -DCMAKE_CXX_FLAGS_SANITIZE="$flags" -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="$sanitize" >"$dir/configure.log"
    mapfile -t targets < <(ninja -C "$dir" -t targets all | grep -oP '^[A-Za-z0-9_]+_tests(?=: phony)' | grep -v '^cmake_' | sort -u)
    targets+=(morvane-ipc) ;;
  fuzz)
    export MORVANE_REAL_CC=clang MORVANE_REAL_CXX=clang++
    flags="-O2 -g1 -DNDEBUG -fdebug-prefix-map=$PWD=."
    cmake -S fuzz "${common[@]}" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >"$dir/configure.log" ;;
  *) echo "compile_work.sh: no tree $tree (main, asan or fuzz)" >&2; exit 2 ;;
esac
rm -f "$MORVANE_COMPILE_LOG"
start=$(date +%s)
cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >"$dir/build.log"
wall=$(($(date +%s) - start))
# A line is "user system elapsed output"; a unit's target is the folder its object sits in.
awk '{ printf "%8.1f  %s\n", $1 + $2, $4 }' "$MORVANE_COMPILE_LOG" | sort -rn >"$dir/steps.txt"
awk -v wall="$wall" '
  { cpu = $1 + $2; total += cpu
    t = $4; if (t ~ /\.dir\//) { sub(/\.dir\/.*/, "", t); sub(/.*CMakeFiles\//, "", t) } else t = "(links)"
    per[t] += cpu }
  END {
    for (t in per) printf "%9.1f  %s\n", per[t], t | "sort -rn"
    close("sort -rn")
    printf "compile work: %.0f CPU-s (%.1f CPU-min), %d steps, %d s wall\n", total, total / 60, NR, wall }' \
  "$MORVANE_COMPILE_LOG"
echo "heaviest steps:"; head -n 10 "$dir/steps.txt"
