#!/bin/bash
# Native check of the encoded runs that race_fuzz kept beside its executable: every stream in
# race_manifest.txt ("<file> <width>x<height> <pictures>", the size of the run's connected media
# type) decodes cleanly with ffmpeg to one picture per delivered sample, the first a key frame,
# every picture of the connection's size (the coded size; the shown one may be cropped by less
# than a macroblock).
set -euo pipefail
dir="$1"
source "$(dirname "$0")/../../tests/support/check-lib.sh"
require_tools ffprobe ffmpeg
manifest="$dir/race_manifest.txt"
[ -s "$manifest" ] || fail "no manifest in $dir"
streams=0
while read -r file size pictures <&3; do
  [ -n "$file" ] || continue
  stream="$dir/$file"
  [ -s "$stream" ] || fail "$file: no stream"
  width=${size%x*}
  height=${size#*x}
  probe=$(ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,width,height -of csv=p=0 "$stream")
  count=$(grep -c . <<<"$probe" || true)
  [ "$count" -eq "$pictures" ] || fail "$file: $count pictures decoded, $pictures samples delivered"
  first_key=$(awk -F, 'NR == 1 { print $1 }' <<<"$probe")
  [ "$first_key" = "1" ] || fail "$file: the first picture is not a key frame"
  awk -F, -v w="$width" -v h="$height" -v name="$file" '
    { if ($2 > w || $2 <= w - 16 || $3 > h || $3 <= h - 16) { print name ": picture " NR " is " $2 "x" $3; bad = 1; exit } }
    END { exit bad }' <<<"$probe" || fail "$file: pictures not of the connection's size $size"
  ffmpeg -nostdin -v error -f h264 -i "$stream" -f null - || fail "$file does not decode cleanly"
  streams=$((streams + 1))
done 3< <(tr -d "\r" < "$manifest")
echo "race_fuzz: $streams kept streams decode at their connections' sizes"
