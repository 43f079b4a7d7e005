#!/bin/bash
# Native check of the streams that LifecycleTest.cpp left beside its executable: every stream in
# lifecycle_manifest.txt ("<file> <width>x<height> <pictures> [<units>]") decodes with ffmpeg to one
# picture per delivered sample, all of the run's size, the first a key frame. A protected stream
# is first put together from its access units (listed in <units> with their counter blocks),
# decrypted with openssl under the key in lifecycle_key.txt.
set -euo pipefail
dir="$1"
source "$(dirname "$0")/../support/check-lib.sh"
manifest="$dir/lifecycle_manifest.txt"
[ -s "$manifest" ] || fail "no manifest in $dir"
streams=0
while read -r file size pictures units <&3; do
  [ -n "$file" ] || continue
  if [ -n "$units" ]; then
    decrypted=$(decrypt_units "$dir" "$dir/lifecycle_key.txt" "$dir/$units" "$dir/$file")
    [ "$decrypted" -eq "$pictures" ] || fail "$file: $decrypted protected units, $pictures samples"
  fi
  check_frames "$dir/$file" "$pictures" "$size" "$file"
  first_key=$(ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 "$dir/$file" | awk 'NR == 1')
  [ "$first_key" = "1" ] || fail "$file: the first picture is not a key frame"
  ffmpeg -nostdin -v error -f h264 -i "$dir/$file" -f null - || fail "$file does not decode cleanly"
  streams=$((streams + 1))
done 3< <(tr -d "\r" < "$manifest")
echo "lifecycle: $streams streams decode at their sizes"
