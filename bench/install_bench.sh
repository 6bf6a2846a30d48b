#!/usr/bin/env bash
# Install benchmark, run by hand: installs a ~2 GiB release of ~2,000 files (zstd level 3
# and raw payloads) into an empty folder, from a local release folder and from nginx on
# 127.0.0.1, and runs the shell baseline on the same payloads in the same run:
#   xargs -P6 with, per payload, zstd -dc BLOB | tee TARGET | openssl dgst -sha256
#   (cat BLOB | tee ... for raw ones).
# The payloads are read once right before every timing, so every run starts from a warm
# page cache. WORKDIR defaults to a folder on tmpfs (/dev/shm), so that the write-back of
# one run's gigabytes does not slow the next run down; give a disk folder to time a disk.
#
#   bench/install_bench.sh [WORKDIR] [TOTAL_MIB] [FILES]
# Needs a build with benchmarks (build/bench/qhv-install-bench, build/tools/qhv-publish);
# installs nginx through apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QHV_BUILD_DIR:-build}
work=${1:-/dev/shm/qhv-install-bench}
total_mib=${2:-2048}
files=${3:-2000}
bench=$build/bench/qhv-install-bench
publish=$build/tools/qhv-publish
[ -x "$bench" ] && [ -x "$publish" ] || { echo "build first: cmake --build $build" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

tree=$work/tree
if [ ! -f "$tree/channels/stable-linux.json" ]; then
  echo "making $files files, $total_mib MiB, and publishing them" >&2
  rm -rf "$work/files" "$tree"
  "$bench" make-files "$work/files" "$total_mib" "$files"
  openssl genpkey -algorithm ed25519 -out "$work/release.pem" 2>/dev/null
  "$publish" --input "$work/files" --out "$tree" --version 1.0.0 --channel stable-linux \
    --key "$work/release.pem" --launch bin/game --enc auto --level 3 >/dev/null
  rm -rf "$work/files"
fi
key=$(openssl pkey -in "$work/release.pem" -pubout -outform DER | tail -c 32 | base64)

warm() { find "$tree/blobs" -type f -exec cat {} + >/dev/null; }
now() { date +%s.%N; }

# nginx on an ephemeral-ish loopback port, started and stopped here.
. bench/nginx_tree.sh
serve_tree "$tree" "$work"

dest=$work/install
run_ours() {  # base
  rm -rf "$dest"
  sync
  warm
  "$bench" install "$1" "$dest" "$key"
}

echo "== qhv install_release, local release folder"
ours_folder=$(run_ours "$tree")
echo "$ours_folder"
echo "== qhv install_release, nginx on 127.0.0.1:$port"
ours_http=$(run_ours "http://127.0.0.1:$port")
echo "$ours_http"

echo "== baseline: xargs -P6 (zstd -dc | cat) | tee | openssl dgst -sha256"
rm -rf "$dest"
"$bench" jobs "$tree" "$dest" "$key" >"$work/jobs.txt"
awk '{print $3}' "$work/jobs.txt" | xargs -n1 dirname | sort -u | xargs mkdir -p
sync
warm
t0=$(now)
xargs -P6 -L1 sh -c 'if [ "$0" = zstd ]; then zstd -dcq "$1"; else cat "$1"; fi | tee "$2" | openssl dgst -sha256 >/dev/null' <"$work/jobs.txt"
t1=$(now)
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
base_secs=$(calc "$t1 - $t0")
decoded=$(echo "$ours_folder" | sed -n 's/.*decoded_bytes=\([0-9]*\).*/\1/p')
echo "seconds=$base_secs decoded_gb_s=$(calc "$decoded / $base_secs / 1e9")"
rm -rf "$dest"

secs() { echo "$1" | tr " " "\n" | sed -n "s/^seconds=//p"; }
echo "== speed-up over the baseline (goal: 2x or more)"
echo "local folder: $(calc "$base_secs / $(secs "$ours_folder")")x"
echo "loopback http: $(calc "$base_secs / $(secs "$ours_http")")x"
