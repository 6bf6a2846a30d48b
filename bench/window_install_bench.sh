#!/usr/bin/env bash
# Install through the real window, run by hand: the ~2 GiB release of the install benchmark,
# published with the build's test release key and served by nginx on 127.0.0.1, installed
# by the launcher's "install" command in its window under Xvfb (tests/e2e/run drives it),
# and, in the same run, by the core alone (qhv-install-bench install). Reports both times
# and their ratio (goal: at most 1.1x), the "progress" events the page received against the
# reports the core made, the page's longest wait for one, and the main loop's worst stall.
#
#   bench/window_install_bench.sh [WORKDIR] [TOTAL_MIB] [FILES] [ROUNDS]   (default 2048 2000 3)
# Needs a build with tests, automation and its test release key (QHV_BUILD_DIR, default
# build: -DQHV_BUILD_TESTS=ON -DQHV_WEBDRIVER_AUTOMATION=ON, no QHV_RELEASE_PUBLIC_KEY).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QHV_BUILD_DIR:-build}
work=${1:-/dev/shm/qhv-window-install-bench}
total_mib=${2:-2048}
files=${3:-2000}
rounds=${4:-3}
bench=$build/bench/qhv-install-bench
publish=$build/tools/qhv-publish
launcher=$build/launcher/quorvalen-halvordine-launcher
pem=$build/test-release-key/release.pem
for f in "$bench" "$publish" "$launcher"; do
  [ -x "$f" ] || { echo "build first: cmake --build $build ($f is missing)" >&2; exit 1; }
done
[ -f "$pem" ] || { echo "$build has no test release key: configure it with -DQHV_WEBDRIVER_AUTOMATION=ON" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
key=$(openssl pkey -in "$pem" -pubout -outform DER | tail -c 32 | base64)

tree=$work/tree
if [ "$(cat "$work/key.txt" 2>/dev/null)" != "$key $total_mib $files" ]; then
  echo "making $files files, $total_mib MiB, and publishing them" >&2
  rm -rf "$work/files" "$tree"
  "$bench" make-files "$work/files" "$total_mib" "$files"
  "$publish" --input "$work/files" --out "$tree" --version 1.0.0 --channel stable-linux \
    --key "$pem" --launch bin/game --enc auto --level 3 >/dev/null
  rm -rf "$work/files"
  echo "$key $total_mib $files" >"$work/key.txt"
fi

. bench/nginx_tree.sh
serve_tree "$tree" "$work"
cdn=http://127.0.0.1:$port

rm -rf "$work/result.json" "$work/core-install" "$work/launcher-install"
QHV_BENCH_CDN=$cdn QHV_BENCH_KEY=$key QHV_BENCH_CORE=$(realpath "$bench") QHV_BENCH_TREE=$tree \
  QHV_BENCH_WORK=$work QHV_BENCH_ROUNDS=$rounds QHV_BENCH_RESULT=$work/result.json \
  bash tests/e2e/run "$launcher" http://127.0.0.1:1 "$work/e2e-out" "$PWD/bench/window_install.bench.mjs" \
  >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }

node - "$work/result.json" <<'JS'
const rounds = JSON.parse(require('fs').readFileSync(process.argv[2]));
const field = (line, key) => Number(line.split(' ').find((w) => w.startsWith(key + '=')).slice(key.length + 1));
const f = (x, d = 3) => (x === null || x === undefined ? '-' : x.toFixed(d));
rounds.forEach((r, i) => {
  const core = field(r.core, 'seconds');
  const reports = field(r.core, 'reports');
  console.log(`== round ${i + 1}`);
  console.log(`core alone:  ${r.core}`);
  console.log(`window:      seconds=${f(r.seconds)} events=${r.events} (download ${r.phases.download}, install ${r.phases.install}, done ${r.phases.done}) last=${r.last_event?.phase}` +
    ` phase_starts_ms=${f(r.phase_starts_ms.download, 0)}/${f(r.phase_starts_ms.install, 0)}/${f(r.phase_starts_ms.done, 0)}` +
    ` max_gap_ms=${f(r.max_gap_ms, 0)} (before ${r.max_gap_before?.phase}; in the download phase ${f(r.max_download_gap_ms, 0)}) done_after_answer_ms=${f(r.done_after_answer_ms, 0)}` +
    ` stall_ms=${f(r.stall_ms.install, 0)} (beside the core alone: ${f(r.stall_ms.beside, 0)})`);
  console.log(`window / core alone = ${f(r.seconds / core, 2)}x; events delivered ${r.events} of ${reports} reports (${f(100 * r.events / reports, 1)}%)`);
});
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const core = rounds.map((r) => field(r.core, 'seconds'));
const win = rounds.map((r) => r.seconds);
console.log(`== ${rounds.length} rounds: core alone best ${f(Math.min(...core))} s, median ${f(median(core))} s;` +
  ` window best ${f(Math.min(...win))} s, median ${f(median(win))} s`);
console.log(`window / core alone (goal: at most 1.1x): best to best ${f(Math.min(...win) / Math.min(...core), 2)}x,` +
  ` median to median ${f(median(win) / median(core), 2)}x; worst stall ${f(Math.max(...rounds.map((r) => r.stall_ms.install)), 0)} ms,` +
  ` worst gap ${f(Math.max(...rounds.map((r) => r.max_gap_ms)), 0)} ms` +
  ` (in the download phase ${f(Math.max(...rounds.map((r) => r.max_download_gap_ms)), 0)} ms)`);
JS
