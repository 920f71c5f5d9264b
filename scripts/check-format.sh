#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it
# (.clang-format at the root). `make format` rewrites them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.h' '*.cpp' ':!:fuzz/compat/*' | xargs clang-format --dry-run --Werror
