#!/usr/bin/env bash
# Clean build of one tree, timed: wall time, CPU-seconds of every compile and
# link step, the build directory's size and the 15 slowest steps.
#
#   bench/build_time.sh run  [dir]   the tree of scripts/run (RelWithDebInfo,
#                                    tarnwick and tarnwick-desktop); default dir build-time-run
#   bench/build_time.sh test [dir]   the tree of scripts/test (Debug with the
#                                    sanitizers, everything); default dir build-time-test
#
# The compiler cache is off (CCACHE_DISABLE=1) and the directory is removed
# first, so the figure is that of a fresh clone. Extra cmake options can be
# given in TW_BUILD_TIME_CMAKE_ARGS (for example "-DTW_UNITY=OFF").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-run}
case "$tree" in
  run)
    dir=${2:-$root/build-time-run}
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_TESTS=OFF)
    targets=(tarnwick tarnwick-desktop)
    ;;
  test)
    dir=${2:-$root/build-time-test}
    args=(-DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON -DTW_BUILD_TESTS=ON)
    targets=()
    ;;
  *)
    echo "usage: bench/build_time.sh run|test [dir]" >&2
    exit 2
    ;;
esac
read -r -a extra <<<"${TW_BUILD_TIME_CMAKE_ARGS:-}"

"$root/scripts/setup"
export CCACHE_DISABLE=1
rm -rf "$dir"
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" "${extra[@]}" >/dev/null

load=$(cut -d' ' -f1-3 /proc/loadavg)
TIMEFORMAT='%R %U %S'
timing=$({ time cmake --build "$dir" ${targets[@]:+--target "${targets[@]}"} >"$dir/build.log" 2>&1; } 2>&1) || {
  tail -n 30 "$dir/build.log" >&2
  echo "build_time: the build failed (log: $dir/build.log)" >&2
  exit 1
}
read -r wall user sys <<<"$timing"
steps=$(awk -F'\t' '!/^#/' "$dir/.ninja_log" | wc -l)
over20=$(awk -F'\t' '!/^#/ && $2 - $1 > 20000' "$dir/.ninja_log" | wc -l)

echo "tree:          $tree ($dir)"
echo "load before:   $load on $(nproc) cores"
printf 'wall:          %.0f s\n' "$wall"
awk -v u="$user" -v s="$sys" 'BEGIN { printf "cpu:           %.0f s (user %.0f, system %.0f)\n", u + s, u, s }'
echo "steps:         $steps ($over20 above 20 s)"
echo "directory:     $(du -sh "$dir" | cut -f1)"
if [ "$tree" = run ]; then
  stripped=$(mktemp)
  strip -o "$stripped" "$dir/cmd/tarnwick/tarnwick"
  echo "binary:        $(stat -c %s "$dir/cmd/tarnwick/tarnwick") bytes, $(stat -c %s "$stripped") stripped"
  rm -f "$stripped"
fi
echo "slowest steps:"
"$root/scripts/slowest-steps" "$dir" 15
