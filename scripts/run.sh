#!/usr/bin/env bash
# Installs what building and running the node needs, builds the node alone (no tests,
# benchmarks or fuzz targets) and runs it from the folder run/ (settings.ini, keys/, data/
# and logs/ are kept beside the program there). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset release -B build/run -DVELTRA_TESTS=OFF -DVELTRA_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target veltra-node
mkdir -p run
cp -f build/run/bin/veltra-node run/veltra-node
exec ./run/veltra-node "$@"
