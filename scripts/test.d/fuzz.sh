#!/usr/bin/env bash
# Every kept fuzz input replayed, then each fuzz target run briefly; a crash
# fails the run and names its reproducer.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
exec "$top/scripts/fuzz" ci
