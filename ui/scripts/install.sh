#!/bin/sh
# Installs ui/'s locked packages, once per lock file: npm ci with no install
# scripts run, the npm cache and logs outside the clone. Build trees and
# scripts/install-deps share it; one install runs at a time (flock).
set -eu
cd "$(dirname "$0")/.."
stamp=node_modules/.installed-lock.json
if cmp -s package-lock.json "$stamp" 2>/dev/null; then exit 0; fi
npm_home="${XDG_CACHE_HOME:-$HOME/.cache}/wevi-npm"
exec 9>.npm-ci.lock
flock 9
if cmp -s package-lock.json "$stamp" 2>/dev/null; then exit 0; fi
npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --cache "$npm_home/cache" --logs-dir "$npm_home/logs"
cp package-lock.json "$stamp"
