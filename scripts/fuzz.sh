#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build/fuzz and runs each
# for a while over its seed corpus in fuzz/corpus/<target>.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#
# `make test` runs every target for 5 seconds as a regression; `make fuzz`
# runs them longer. New inputs that add coverage go to build/fuzz/corpus/
# (kept between runs, never to the committed seeds); an input that breaks a
# target is saved under build/fuzz/artifacts/ and the script fails. To keep
# such an input as a regression case, copy it into fuzz/corpus/<target>/.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(ini flags json range_query mux http tls)
fi
build="$root/build/fuzz"
jobs="${JOBS:-$(nproc)}"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts" "$build/logs"
failed=()
summary=""
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  opts=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096
        -artifact_prefix="$build/artifacts/$t-")
  case "$t" in
    # Their requests pass the access log, which writes to standard error;
    # libFuzzer keeps its own output and the sanitizer reports.
    mux | http) opts+=(-close_fd_mask=2) ;;
  esac
  case "$t" in
    http | tls) opts+=(-dict="$root/fuzz/dict/http.dict" -max_len=8192) ;;
  esac
  log="$build/logs/$t.log"
  echo "fuzz: $t for ${seconds}s"
  set +e
  (cd "$build" && LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    "./fuzz_$t" "${opts[@]}" "$corpus" "$root/fuzz/corpus/$t") >"$log" 2>&1
  rc=$?
  set -e
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    echo "fuzz: $t FAILED (exit $rc); last lines of $log:"
    tail -n 60 "$log"
  fi
  summary+="$(printf '%-12s %10s execs %8s/s  %s' "$t" "${execs:-?}" "${rate:-?}" \
    "$([ $rc -eq 0 ] && echo ok || echo FAILED)")"$'\n'
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '%s' "$summary"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failing targets: ${failed[*]} (inputs under $build/artifacts)"
  exit 1
fi
