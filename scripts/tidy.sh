#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root) over the node's sources, using the
# clang build's compile commands (build/fuzz, made by scripts/fuzz.sh). A
# source whose text, the headers under src/ and the check list are unchanged
# since it last passed is skipped, so a rerun checks only what changed.
#
#   scripts/tidy.sh            # after scripts/fuzz.sh has built build/fuzz
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
jobs="${JOBS:-$(nproc)}"
stamps="$build/tidy-passed"
mkdir -p "$stamps"
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $build/compile_commands.json; run scripts/fuzz.sh first" >&2; exit 1; }

cd "$root"
common="$( (cat .clang-tidy; clang-tidy --version; git ls-files 'src/*.h' | xargs cat) | sha256sum | cut -c1-16)"
todo=()
for f in $(git ls-files 'src/*.cpp' ':!:src/cmd/*'); do
  key="$common-$(sha256sum "$f" | cut -c1-16)"
  [ -f "$stamps/${f//\//_}.$key" ] || todo+=("$f")
done
echo "tidy: ${#todo[@]} file(s) to check"
[ ${#todo[@]} -eq 0 ] && exit 0

check() {
  local f="$1" build="$2" stamps="$3" common="$4"
  if clang-tidy -p "$build" --quiet "$f" 2>/dev/null; then
    rm -f "$stamps/${f//\//_}".*
    touch "$stamps/${f//\//_}.$common-$(sha256sum "$f" | cut -c1-16)"
  else
    return 1
  fi
}
export -f check
printf '%s\n' "${todo[@]}" | xargs -P "$jobs" -I{} bash -c 'check "$@"' _ {} "$build" "$stamps" "$common"
