#!/bin/bash
# The update helper, shipped inside the application bundle. The application copies it to
# DATA_DIR/updates/update_helper.sh and starts the copy detached, in a session of its own:
#
#   update_helper.sh APP_BUNDLE STAGED_BUNDLE OLD_VERSION NEW_VERSION PID DATA_DIR LOCAL_URL
#
# It waits until the application (PID) has ended (the application ends itself about 1.2 s after
# starting the helper), puts the staged bundle in place of APP_BUNDLE (the old one is kept aside
# until the new one is in place, and put back when that fails), leaves DATA_DIR/.suppress_window
# so the new instance opens no second window (the old window stays open and reloads by itself),
# starts the new version and writes the outcome to DATA_DIR/update_result.json:
#   {"ok": true|false, "old": ..., "new": ..., "error": null|"word", "app": ..., "finished_at": seconds}
# The steps are logged to DATA_DIR/updates/update_helper.log. Written for the bash 3.2 that macOS
# ships, and runs the same on Linux (a bundle-shaped tree, started through its Contents/MacOS).
set -u

if [ $# -ne 7 ]; then
  echo "usage: $0 APP_BUNDLE STAGED_BUNDLE OLD_VERSION NEW_VERSION PID DATA_DIR LOCAL_URL" >&2
  exit 2
fi
app=$1
stage=$2
old=$3
new=$4
pid=$5
data=$6
url=$7

mkdir -p "$data/updates" 2>/dev/null
exec >>"$data/updates/update_helper.log" 2>&1

say() { printf '%s [update_helper] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*"; }

json_text() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$(printf '%s' "$s" | tr -d '\000-\037')"
}

# Written beside the final name and renamed, so the page never reads half a file.
write_result() {  # ok error-word-or-empty
  local error=null
  [ -n "$2" ] && error=$(json_text "$2")
  local tmp="$data/update_result.json.tmp"
  printf '{"ok":%s,"old":%s,"new":%s,"error":%s,"app":%s,"finished_at":%s}\n' "$1" "$(json_text "$old")" \
    "$(json_text "$new")" "$error" "$(json_text "$app")" "$(date +%s)" >"$tmp" &&
    mv -f "$tmp" "$data/update_result.json"
}

fail() {
  say "gagal: $1"
  write_result false "$1"
  exit 1
}

say "mulai: $old -> $new, aplikasi $app, bundel baru $stage, pid $pid, $url"

case "$pid" in
  '' | *[!0-9]*) fail "bad_pid" ;;
esac
case "$app" in
  /*.app) ;;
  *) fail "bad_app_path" ;;
esac
[ -d "$stage" ] || fail "stage_missing"

# 1. Wait for the application to end (60 s at most).
waited=0
while kill -0 "$pid" 2>/dev/null; do
  if [ "$waited" -ge 300 ]; then
    fail "app_still_running"
  fi
  sleep 0.2
  waited=$((waited + 1))
done
say "aplikasi sudah berhenti"

# 2. Swap: the old bundle is moved aside in its own folder, then the staged one takes its place
#    (a rename when both share a file system, otherwise a copy).
backup="$(dirname "$app")/.$(basename "$app").lama-$$"
had_old=0
if [ -e "$app" ]; then
  mv "$app" "$backup" || fail "move_old"
  had_old=1
fi
if ! mv "$stage" "$app" 2>/dev/null; then
  copied=1
  if command -v ditto >/dev/null 2>&1; then
    ditto "$stage" "$app" || copied=0
  else
    cp -R -p "$stage" "$app" || copied=0
  fi
  if [ "$copied" -ne 1 ]; then
    rm -rf "$app"
    [ "$had_old" -eq 1 ] && mv "$backup" "$app"
    fail "copy_new"
  fi
fi
[ "$had_old" -eq 1 ] && rm -rf "$backup"
if command -v xattr >/dev/null 2>&1; then
  xattr -dr com.apple.quarantine "$app" 2>/dev/null || true
fi
say "bundel diganti"

# 3. The old window stays open and reloads by itself: the new instance must not open another.
: >"$data/.suppress_window"

# 4. Start the new version.
started=0
if [ "$(uname -s)" = Darwin ] && command -v open >/dev/null 2>&1; then
  open -n "$app" && started=1
else
  exe=""
  for f in "$app"/Contents/MacOS/*; do
    if [ -f "$f" ] && [ -x "$f" ]; then
      exe=$f
      break
    fi
  done
  if [ -n "$exe" ]; then
    if command -v setsid >/dev/null 2>&1; then
      (cd / && setsid "$exe" </dev/null >/dev/null 2>&1 &) && started=1
    else
      (cd / && nohup "$exe" </dev/null >/dev/null 2>&1 &) && started=1
    fi
  fi
fi
if [ "$started" -ne 1 ]; then
  # Nobody is left to consume the marker: the next start by hand must open its window.
  rm -f "$data/.suppress_window"
  fail "start_failed"
fi
say "versi $new dijalankan"

write_result true ""
exit 0
