#!/usr/bin/env bash
# The launcher's demo: a release host in a local folder, a stand-in for the remake published
# on it in two versions, a stand-in copy of the classic game in a Steam library, and a home
# folder of its own to start the launcher in. Everything lives in one demo folder DIR.
#
#   demo.sh key DIR
#       makes DIR/release.pem (the demo's Ed25519 release key) when it is missing and prints
#       the Base64 of its public half, the launcher's QHV_RELEASE_PUBLIC_KEY
#   demo.sh make DIR --publisher QHV_PUBLISH [--key PEM] [--app-id ID]
#       makes what is missing of the demo in DIR; publishes the first version when the
#       release host has none. ID is the launcher's Steam app id (default 0000000).
#   demo.sh publish-next DIR --publisher QHV_PUBLISH [--key PEM]
#       publishes the next version of the stand-in; fails when the last one is out
#   demo.sh start DIR PROGRAM [ARGS...]
#       runs PROGRAM with the demo's home and XDG folders and QHV_CDN at the demo release
#
# PEM defaults to DIR/release.pem, made when missing. Layout of DIR:
#   release.pem                      the release key (private; never leaves DIR)
#   release/                         the release host: channels/, manifests/, blobs/
#   stand-in/VERSION/                the files of each version of the stand-in remake
#   home/                            the player's home folder, with its XDG folders:
#     .local/share/Steam/steamapps/  a Steam library holding the stand-in classic game
#     .local/share/Quorvalen Halvordine/   where the launcher installs by default
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

CHANNEL=stable-linux
VERSIONS=(1.0.0 1.1.0)
LAUNCH=bin/quorvalen-halvordine
GAME_DIR="Thalcorran Quorvalen"

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
fail() {
  echo "demo: $*" >&2
  exit 1
}

# DIR/release.pem, or the key given; made when missing.
ensure_key() {
  local pem=$1
  [ -f "$pem" ] && return 0
  mkdir -p "$(dirname "$pem")"
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$pem" 2>/dev/null) || fail "cannot make $pem"
}
public_key() {
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0
}

# One version's files, made in a scratch folder and renamed into place whole.
make_version() {
  local dir=$1 version=$2 previous=${3:-}
  local out=$dir/stand-in/$version tmp=$dir/stand-in/.$version.tmp
  [ -d "$out" ] && return 0
  rm -rf "$tmp"
  mkdir -p "$tmp/bin" "$tmp/data"
  cp "$here/standin/quorvalen-halvordine" "$tmp/$LAUNCH"
  printf '%s\n' "$version" >"$tmp/VERSION"
  cat >"$tmp/README.txt" <<'TEXT'
A stand-in for Quorvalen Halvordine, made by the launcher's demo. Its program only says
that it was started, and from where.
TEXT
  printf 'Briefing for version %s: hold the Zentrova Sector.\n' "$version" >"$tmp/data/briefing.txt"
  # The bulk of the game, the same in every version: an update downloads only what changed.
  if [ -n "$previous" ]; then
    cp "$dir/stand-in/$previous/data/sector.pak" "$tmp/data/sector.pak"
    printf 'Version %s follows %s.\n' "$version" "$previous" >"$tmp/data/patch-notes.txt"
  else
    head -c 2000000 /dev/urandom >"$tmp/data/sector.pak"
  fi
  mv "$tmp" "$out"
}

vdf_string() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}

# A Steam library as Steam writes it under ~/.local/share/Steam, holding the classic game's
# app manifest and its folder with two of the game's marker files.
make_steam_library() {
  local home=$1 app_id=$2
  local root=$home/.local/share/Steam
  local game=$root/steamapps/common/$GAME_DIR
  mkdir -p "$game"
  cat >"$root/steamapps/libraryfolders.vdf" <<VDF
"libraryfolders"
{
	"0"
	{
		"path"		$(vdf_string "$root")
		"label"		""
		"apps"
		{
			"$app_id"		"4096"
		}
	}
}
VDF
  cat >"$root/steamapps/appmanifest_$app_id.acf" <<ACF
"AppState"
{
	"appid"		"$app_id"
	"name"		"Thalcorran: Quorvalen"
	"StateFlags"		"4"
	"installdir"		$(vdf_string "$GAME_DIR")
}
ACF
  printf 'Stand-in for the classic game, made by the launcher demo.\n' >"$game/QUOR.EXE"
  printf 'Stand-in for the classic game, made by the launcher demo.\n' >"$game/QUOR.TRE"
}

publish() {
  local dir=$1 publisher=$2 pem=$3 version=$4
  "$publisher" --input "$dir/stand-in/$version" --out "$dir/release" --version "$version" \
    --channel "$CHANNEL" --key "$pem" --launch "$LAUNCH" >/dev/null ||
    fail "publishing $version failed"
  echo "demo: published version $version on $dir/release"
}

# The first version whose manifest is not on the release host yet.
next_version() {
  local dir=$1 v
  for v in "${VERSIONS[@]}"; do
    [ -f "$dir/release/manifests/$v.json" ] || { echo "$v"; return 0; }
  done
  return 1
}

cmd=${1:-}
[ $# -ge 2 ] || usage
shift
dir=$1
shift

case "$cmd" in
key)
  [ $# -eq 0 ] || usage
  ensure_key "$dir/release.pem"
  public_key "$dir/release.pem"
  echo
  ;;
make | publish-next)
  publisher= pem=$dir/release.pem app_id=0000000
  while [ $# -gt 0 ]; do
    case "$1" in
    --publisher) publisher=${2:?}; shift 2 ;;
    --key) pem=${2:?}; shift 2 ;;
    --app-id) [ "$cmd" = make ] || usage; app_id=${2:?}; shift 2 ;;
    *) usage ;;
    esac
  done
  [ -n "$publisher" ] || usage
  [ -x "$publisher" ] || fail "no publisher at $publisher"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  ensure_key "$pem"
  previous=
  for v in "${VERSIONS[@]}"; do
    make_version "$dir" "$v" "$previous"
    previous=$v
  done
  if [ "$cmd" = make ]; then
    mkdir -p "$dir/home"
    make_steam_library "$dir/home" "$app_id"
    [ -f "$dir/release/channels/$CHANNEL.json" ] || publish "$dir" "$publisher" "$pem" "${VERSIONS[0]}"
  else
    [ -f "$dir/release/channels/$CHANNEL.json" ] || fail "no demo release in $dir yet: make it first"
    next=$(next_version "$dir") ||
      fail "the demo release already holds its last version, ${VERSIONS[-1]}; remove $dir to start over"
    publish "$dir" "$publisher" "$pem" "$next"
  fi
  ;;
start)
  [ $# -ge 1 ] || usage
  [ -d "$dir/home" ] || fail "no demo in $dir yet: make it first"
  dir=$(cd "$dir" && pwd)
  # Without XAUTHORITY, X clients look for their cookie in the home folder: keep the real one.
  if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    export XAUTHORITY=$HOME/.Xauthority
  fi
  home=$dir/home
  # XDG_RUNTIME_DIR stays: it holds the session's display and bus sockets, no files of ours.
  export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
  export XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state
  # Desktop settings (the folder dialog's, say) stay in memory, out of the user's database.
  export GSETTINGS_BACKEND=memory
  export QHV_CDN=$dir/release
  exec "$@"
  ;;
*) usage ;;
esac
