#!/usr/bin/env bash
# Installs what is missing, builds the node and runs it from the folder run/ (settings.ini,
# keys/, data/ and logs/ are kept beside the program there). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target veltra-node
mkdir -p run
cp -f build/release/bin/veltra-node run/veltra-node
exec ./run/veltra-node "$@"
