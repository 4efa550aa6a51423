#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan) and runs all
# of them at once for a bounded time.
#
#   tools/fuzz.sh [SECONDS]     (default 60 seconds per target)
#
# Each target works on a scratch copy of its seed corpus in build/fuzz/fuzz-run,
# which keeps growing from run to run; the corpus in fuzz/corpus is never
# touched. Exits non-zero when any target found a crash, a leak, a time-out or
# ran out of memory, and prints the path of every reproducer. Rerun one with
#   build/fuzz/bin/TARGET REPRODUCER
set -uo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [[ $seconds -eq 0 ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash tools/install-deps.sh || exit 1
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j4 || exit 1

bin=$root/build/fuzz/bin
run=$root/build/fuzz/fuzz-run

# name and longest input of each target
targets=(
  "line_channel_fuzz 4096"
  "smtp_session_fuzz 8192"
  "pop3_session_fuzz 2048"
  "index_load_fuzz 8192"
  "store_value_fuzz 4096"
  "header_routing_fuzz 8192"
  "imap_command_fuzz 4096"
)

# The targets keep their stores and mail files in a scratch folder on tmpfs
# where there is one (the store syncs after every write); removed at the end.
tmp_parent=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && tmp_parent=/dev/shm
scratch=$(mktemp -d "$tmp_parent/postbox-fuzz-run.XXXXXX") || exit 1
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "fuzz: running ${#targets[@]} targets for ${seconds}s each, in parallel"
names=()
for entry in "${targets[@]}"; do
  read -r name max_len <<<"$entry"
  names+=("$name")
  dir=$run/$name
  mkdir -p "$dir/corpus" "$dir/artifacts" "$scratch/$name"
  rm -f "$dir"/artifacts/*
  cp -n "fuzz/corpus/$name"/* "$dir/corpus/" 2>/dev/null
  dict=()
  [[ -f fuzz/$name.dict ]] && dict=(-dict="$root/fuzz/$name.dict")
  # The working folder is the run folder: whatever a target writes relative to
  # it stays there.
  (
    cd "$dir" &&
    POSTBOX_FUZZ_TMP="$scratch/$name" exec "$bin/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 "${dict[@]}" -artifact_prefix="$dir/artifacts/" corpus
  ) >"$dir/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  wait "${pids[$i]}"
  status=$?
  name=${names[$i]}
  dir=$run/$name
  summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -1)
  execs=$(grep -E '^stat::number_of_executed_units' "$dir/log" | awk '{print $2}')
  shopt -s nullglob
  found=("$dir"/artifacts/crash-* "$dir"/artifacts/leak-* "$dir"/artifacts/timeout-* "$dir"/artifacts/oom-*)
  shopt -u nullglob
  if [[ $status -ne 0 || ${#found[@]} -gt 0 ]]; then
    failed=1
    echo "fuzz: $name FAILED (exit $status) after ${execs:-?} executions; log: $dir/log"
    grep -E '^(SUMMARY|==[0-9]+==ERROR|fuzz check failed)' "$dir/log" | head -5 | sed 's/^/  /'
    for f in "${found[@]}"; do echo "  reproducer: $f"; done
  else
    summary=${summary#*DONE}
    echo "fuzz: $name ok: ${execs:-?} executions; ${summary#"${summary%%[![:space:]]*}"}"
  fi
done
pids=()

exit "$failed"
