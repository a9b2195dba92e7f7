#!/usr/bin/env bash
# ./run.sh with a sound file named by a Linux path opens it into the Master track: a relative path
# without a space (run from the file's folder, as a newcomer types it), then an absolute one with a
# space and non-ASCII letters. The Master's waveform then shows the tone: black columns over the
# dark well above its middle line, where an empty track shows none.
set -euo pipefail
dir=$(mktemp -d /tmp/qm-run-sh-XXXXXX)
runpid=
cleanup() {
  [ -z "$runpid" ] || kill "$runpid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/ma leçon"
sox -n -r 44100 -c 1 -b 16 "$dir/lesson.wav" synth 3 sine 440 vol 0.9
cp "$dir/lesson.wav" "$dir/ma leçon/première leçon.wav"

geometry() {  # the recorder window's WxH+X+Y, or nothing
  xwininfo -root -tree 2>/dev/null |
    sed -n 's/.*"Recorder": ("[^"]*" "[^"]*")  *\([0-9]*x[0-9]*+-*[0-9]*+-*[0-9]*\).*/\1/p' | head -n1
}

# Black pixels in 20 rows of the Master's well above its middle line (the waveform window lies at
# (12, 125) in the window, its middle line at row 26).
waveform_pixels() {
  local g=$1 offset x y
  offset=${g#*+}; x=${offset%%+*}; y=${offset#*+}
  import -window root -crop "480x20+$((x + 17))+$((y + 130))" +repage "$dir/well.png" 2>/dev/null || { echo 0; return; }
  convert "$dir/well.png" -fuzz 3% -fill white -opaque '#000000' -fill black +opaque white \
    -format '%[fx:int(mean*w*h)]' info: 2>/dev/null || echo 0
}

fail=0
run_case() {  # label folder argument
  local label=$1 folder=$2 argument=$3 g="" n=0
  (cd "$folder" && QM_BUILD_DIR=$(dirname "$QM_BIN") exec "$QM_SOURCE/run.sh" "$argument") >"$dir/run.log" 2>&1 &
  runpid=$!
  for _ in $(seq 600); do
    g=$(geometry)
    if [ -n "$g" ]; then
      n=$(waveform_pixels "$g")
      [ "$n" -lt 2000 ] || break
    fi
    kill -0 "$runpid" 2>/dev/null || break
    sleep 0.2
  done
  if [ "$n" -ge 2000 ]; then
    echo "ok   $label: the Master shows the lesson ($n waveform pixels)"
  else
    echo "FAIL $label: the Master shows no lesson (window '${g:-none}', $n waveform pixels)"
    cat "$dir/run.log"
    fail=1
  fi
  kill "$runpid" 2>/dev/null || true
  wait "$runpid" 2>/dev/null || true
  runpid=
  # The recorder ends with run.sh: the next case must not meet it as a second instance.
  for _ in $(seq 150); do [ -n "$(geometry)" ] || break; sleep 0.2; done
  if [ -n "$(geometry)" ]; then
    echo "FAIL $label: the recorder outlived run.sh"
    fail=1
  fi
}

run_case "relative path without a space" "$dir" lesson.wav
run_case "absolute path with a space and non-ASCII letters" / "$dir/ma leçon/première leçon.wav"
exit $fail
