#!/usr/bin/env bash
# How steady the detection stays when real recordings change the way another camera, another
# room or another day would change them. Every recording of a folder that holds an evaluate.py
# and its shots.json (real webcam recordings with the shots they contain) is re-encoded with one
# change at a time, each variant is scored by that folder's evaluate.py, and the totals printed.
# A finder that holds its score across the variants has learned what a laser looks like rather
# than those recordings. "other mode" counts the shots the no-shot recordings fire when replayed
# for the other laser colour. Prints figures and asserts nothing; not part of the test command.
#
# usage: bench/recording_variants.sh RECORDINGS_DIR REPLAY [WORK_DIR] [-- EXTRA_REPLAY_ARGS...]
#   e.g. bench/recording_variants.sh ~/rekaman build/dev/tools/replay/vorelin-replay -- --detector adaptif
# WORK_DIR keeps the variants for the next run (default: a temporary folder, removed at the end).
set -euo pipefail

usage() { sed -n '9,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $# -ge 2 ]] || usage
recordings=$(cd "$1" && pwd)
replay=$(realpath "$2")
shift 2
work=""
if [[ $# -gt 0 && $1 != "--" ]]; then
  work=$1
  shift
fi
extra=()
if [[ $# -gt 0 ]]; then
  [[ $1 == "--" ]] || usage
  shift
  extra=("$@")
fi
[[ -x $recordings/evaluate.py && -f $recordings/shots.json ]] || {
  echo "$recordings holds no evaluate.py and shots.json" >&2
  exit 2
}
command -v ffmpeg >/dev/null || {
  echo "ffmpeg is needed (apt install ffmpeg)" >&2
  exit 2
}
if [[ -z $work ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# name, ffmpeg video filter (empty: none), x264 quality (lower is better; 12 is close to lossless,
# so the change itself is what the variant tests), and a scale (empty: 1) for a camera of another
# resolution: the picture, the shots' places and their tolerance are scaled alike. Each keeps the
# frames and their times ("doubled" gives every frame twice, at twice the rate, as a capture
# that runs faster than its camera does; RATE stands for each recording's own frame rate).
# "flickering" is a lamp on mains power beating with the frame rate (the picture 6 % brighter or
# darker from one frame to the next), "hunting" an exposure swinging 12 % either way over about a
# second, both scaling the light as a lamp does; "shaken" moves the picture back and forth by two
# pixels for six frames every three seconds, as a knock on the table does (crop's offsets snap to
# the even grid of the 4:2:0 colour planes, so an odd offset moves it by two). "sharpened" and
# "denoised" are what many webcams do to their picture on their own (a denoiser that works
# across frames smears a flash over the next ones), and "mjpeg" passes the picture through the
# MJPEG stream a webcam sends at its larger sizes: a fifth field names such a codec, used before
# the final encoding. "fainter" is a weaker laser, or a sunnier room whose exposure the camera
# shortened: every change of over ten levels from the picture around it in time (the middle of
# seven frames) keeps only 60 % of the rest, so a dot (and anything else that comes and goes) is
# dimmer while the scene and its noise stay. "smeared" is a camera whose exposure lasts two frames,
# as in a dim room: each frame is the mean of itself and the one before, so a flash shows at half
# of its light in two frames. "banded" is a lamp on mains power through a rolling shutter, which
# reads the rows one after another: bands 8 % brighter and darker, a little over three to the
# picture's height, a third of a band further down in each frame (100 Hz light at 30 fps).
# "mpeg4" passes them once more through the codec most of them came in, as a second recorder
# would, and "paler+mpeg4" a paler picture (a camera's colour turned down) through it: where
# compression redraws a pale sheet, grey specks come and go just over their bars.
gain() { printf "format=gbrp,geq=r='clip(r(X,Y)*%s,0,255)':g='clip(g(X,Y)*%s,0,255)':b='clip(b(X,Y)*%s,0,255)',format=yuv420p" "$1" "$1" "$1"; }
variants=(
  "reencoded||12"
  "compressed||30"
  "brighter|eq=brightness=0.1|12"
  "darker|eq=brightness=-0.08:contrast=0.85|12"
  "paler|eq=saturation=0.6|12"
  "noisier|noise=alls=8:allf=t|12"
  "softer|gblur=sigma=0.8|12"
  "warmer|colorbalance=rs=0.15:bs=-0.15:rm=0.1:bm=-0.1|12"
  "cooler|colorbalance=rs=-0.15:bs=0.15:rm=-0.1:bm=0.1|12"
  "contrast|eq=contrast=1.3|12"
  "smaller|scale=trunc(iw/4)*2:trunc(ih/4)*2:flags=area|12|0.5"
  "larger|scale=trunc(iw*3/4)*2:trunc(ih*3/4)*2:flags=bicubic|12|1.5"
  "flickering|$(gain '(1+0.06*sin(N*2.4))')|12"
  "hunting|$(gain '(1+0.12*sin(N*0.25))')|12"
  "doubled|fps=2*RATE|12"
  "shaken|crop=iw-2:ih-2:x='1+if(lt(mod(n,90),6),mod(n,2),0)':y='1+if(lt(mod(n+45,90),6),mod(n,2),0)',pad=iw+2:ih+2:1:1|12"
  "sharpened|unsharp=5:5:1.2:5:5:0.6|12"
  "denoised|hqdn3d=0:0:8:8|12"
  "mjpeg||12||mjpeg"
  "fainter|format=gbrp,split[now][around];[around]tmedian=radius=3[still];[now][still]blend=all_expr='if(gt(abs(A-B),10),B+(A-B)/abs(A-B)*(10+(abs(A-B)-10)*0.6),A)',format=yuv420p|12"
  "smeared|tmix=frames=2:weights=1 1|12"
  "banded|$(gain '(1+0.08*sin(Y*20.9/H+N*2.09))')|12"
  "mpeg4||12||mpeg4"
  "paler+mpeg4|eq=saturation=0.6|12||mpeg4"
)

# shots.json scaled by a factor into a folder: frame sizes, pixel centres and tolerances.
scale_shots() {  # source shots.json, factor, destination shots.json
  python3 - "$@" <<'PY'
import json, sys
source, k, dest = sys.argv[1], float(sys.argv[2]), sys.argv[3]
shots = json.load(open(source))
for rec in shots["recordings"]:
    rec["width"], rec["height"] = int(rec["width"] * k) // 2 * 2, int(rec["height"] * k) // 2 * 2
    rec["tolerance_px"] = rec["tolerance_px"] * k
    for kind in ("required", "optional"):
        for e in rec[kind]:
            e["x"], e["y"] = (e["x"] + 0.5) * k - 0.5, (e["y"] + 0.5) * k - 0.5
json.dump(shots, open(dest, "w"), indent=1)
PY
}

score() {  # folder -> "found total extra noshot_bad"
  "$1/evaluate.py" "$replay" ${extra[@]+-- "${extra[@]}"} | tail -1 |
    sed -E 's/.*required ([0-9]+)\/([0-9]+).*unexpected ([0-9]+), no-shot recordings with shots ([0-9]+).*/\1 \2 \3 \4/'
}

# folder -> "A B": replayed in the other laser mode (green recordings as red, red ones as green),
# with the calibration evaluate.py gives them, how many shots its no-shot recordings fire (A), and
# how many the other recordings fire away from every shot they contain (B, farther than twice
# their tolerance and six pixels): a scene must stay quiet whichever laser the shooter uses. What
# fires at a listed shot is the other laser's dot, whose core a webcam shows white.
other_mode() {
  python3 - "$1" "$replay" ${extra[@]+"${extra[@]}"} <<'PY'
import json, os, subprocess, sys, tempfile
folder, replay, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
fired = away = 0
with tempfile.TemporaryDirectory() as tmp:
    for rec in json.load(open(os.path.join(folder, "shots.json")))["recordings"]:
        w, h = rec["width"], rec["height"]
        calib = os.path.join(tmp, "calib.json")
        with open(calib, "w") as f:
            json.dump({"points": [[0, 0], [w, 0], [w, h], [0, h]]}, f)
        mode = ["--laser-mode", "ir", "--threshold", "200"] if rec["laser"] == "green" else ["--laser-mode", "hijau"]
        out = subprocess.run([replay, os.path.join(folder, rec["file"]), "--source", "webcam", "--mode", "kertas",
                              "--paper-calib", calib, "--json"] + mode + extra,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True, text=True).stdout
        shots = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        if rec.get("no_shots"):
            fired += len(shots)
            continue
        reach = max(6, 2 * rec["tolerance_px"])
        listed = rec["required"] + rec["optional"]
        away += sum(1 for s in shots
                    if not any(abs(s["x"] - e["x"]) <= reach and abs(s["y"] - e["y"]) <= reach for e in listed))
print(fired, away)
PY
}

printf '%-12s %9s %7s %8s %11s %11s\n' variant required extra no-shot "other mode" "other, away"
read -r found total unexpected bad < <(score "$recordings")
read -r other away < <(other_mode "$recordings")
printf '%-12s %4d/%-4d %7d %8d %11d %11d\n' original "$found" "$total" "$unexpected" "$bad" "$other" "$away"
sum_found=0 sum_total=0 sum_extra=0 sum_bad=0 sum_other=0 sum_away=0
for v in "${variants[@]}"; do
  IFS='|' read -r name filter crf factor via <<<"$v"
  dir=$work/$name
  if [[ ! -f $dir/.done ]]; then
    mkdir -p "$dir"
    cp "$recordings/evaluate.py" "$dir/"
    if [[ -n $factor ]]; then
      scale_shots "$recordings/shots.json" "$factor" "$dir/shots.json"
    else
      cp "$recordings/shots.json" "$dir/"
    fi
    for f in "$recordings"/*.mp4 "$recordings"/*.mkv "$recordings"/*.avi; do
      [[ -f $f ]] || continue
      # x264's output depends on its number of threads, which by default follows the machine's
      # cores: a fixed number makes the same variants, and so the same figures, everywhere.
      changed=()
      if [[ -n $filter ]]; then
        rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=avg_frame_rate -of csv=p=0 "$f")
        changed=(-vf "${filter//RATE/$rate}")
      fi
      source=$f
      # An intermediate codec gets the changed picture, as a camera's stream carries what its
      # sensor and settings made of the scene.
      if [[ $via == mjpeg ]]; then
        # At the quality a webcam's MJPEG stream has; the timestamps kept to the microsecond, as
        # the recordings' own are.
        source=$dir/via.mkv
        ffmpeg -v error -y -i "$f" -fps_mode passthrough ${changed[@]+"${changed[@]}"} -enc_time_base 1:1000000 \
          -c:v mjpeg -q:v 8 -pix_fmt yuvj422p "$source"
        changed=()
      elif [[ $via == mpeg4 ]]; then
        # As most of the recordings were made: MPEG-4 part 2, a key frame every twelve, no
        # B-frames, at a fixed quantiser of 5 (about 0.8 Mbit/s at 640x480, the recordings' own
        # 1.3 Mbit/s being about 3). Its clock is finest at a 60000th of a second.
        source=$dir/via.mkv
        ffmpeg -v error -y -i "$f" -fps_mode passthrough ${changed[@]+"${changed[@]}"} -enc_time_base 1:60000 \
          -c:v mpeg4 -q:v 5 -g 12 -bf 0 -pix_fmt yuv420p "$source"
        changed=()
      fi
      ffmpeg -v error -y -i "$source" -fps_mode passthrough ${changed[@]+"${changed[@]}"} -c:v libx264 -threads 4 \
        -crf "$crf" -preset veryfast -pix_fmt yuv420p "$dir/$(basename "$f")"
      rm -f "$dir/via.mkv"
    done
    touch "$dir/.done"
  fi
  read -r found total unexpected bad < <(score "$dir")
  read -r other away < <(other_mode "$dir")
  printf '%-12s %4d/%-4d %7d %8d %11d %11d\n' "$name" "$found" "$total" "$unexpected" "$bad" "$other" "$away"
  sum_found=$((sum_found + found)) sum_total=$((sum_total + total))
  sum_extra=$((sum_extra + unexpected)) sum_bad=$((sum_bad + bad)) sum_other=$((sum_other + other))
  sum_away=$((sum_away + away))
done
awk -v f="$sum_found" -v t="$sum_total" -v e="$sum_extra" -v b="$sum_bad" -v o="$sum_other" -v a="$sum_away" \
  'BEGIN { printf "%-12s %4d/%-4d %7d %8d %11d %11d   (%.1f %% of the required shots)\n", "variants", f, t, e, b, o, a, 100 * f / t }'
