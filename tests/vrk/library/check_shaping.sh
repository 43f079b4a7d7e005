#!/bin/bash
# Independent decoder check of the stream the stand-in library shaped by GOP, IDR interval and
# recovery-point SEI (LibraryContractTest.cpp): ffmpeg decodes it cleanly, one picture per access
# unit, and ffprobe's picture types (I or P) are those the test recorded.
set -euo pipefail
dir="$1"
source "$(dirname "$0")/../../support/check-lib.sh"
stream="$dir/stream_shaped.h264"
expected=$(tr -d '\r\n' < "$dir/stream_shaped_types.txt")
check_frames "$stream" "${#expected}" 320x192 stream_shaped
ffmpeg -v error -f h264 -i "$stream" -f null - || fail "stream_shaped does not decode cleanly"
types=$(ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 "$stream" | tr -d '\n')
[ "$types" = "$expected" ] || fail "stream_shaped: picture types $types, expected $expected"
echo "stream_shaped: $types"
