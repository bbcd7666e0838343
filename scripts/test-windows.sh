#!/usr/bin/env bash
# The Windows build and its tests under Wine.
#
# Usage: scripts/test-windows.sh [LINUX_BUILD_DIR] [WINDOWS_BUILD_DIR]
#   (defaults: build and build-win32 below the repository)
#
# Cross-builds flashwright.exe and the Windows test programs with MinGW-w64
# (the Linux build folder supplies the firmware tools, unitsim and the Linux
# flashwright), then, in a fresh Wine prefix under a temporary folder:
#   1. runs every Windows test program (the port tests against an echoing
#      pseudo-terminal, tests/win32/echo_pty.py, that Wine reaches as COM9);
#   2. runs flashwright.exe and the Linux flashwright through the same
#      scenarios and compares what they print, their exit codes and the files
#      they leave: the usage text, a parameter file's "Message" write-back, an
#      absent port, and the interrogation (-i -y COM7) of unitsim on a
#      pseudo-terminal that Wine reaches as COM7 ($WINEPREFIX/dosdevices/com7);
#   3. ends a waiting flashwright.exe with a console break (SIGINT to Wine,
#      which Wine hands to the console control handler) and checks "-- stopped"
#      and exit code 1.
# Prints "N passed, N failed" and exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
linux="$(realpath -m "${1:-build}")"
win="$(realpath -m "${2:-build-win32}")"

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
[ -f "$linux/CMakeCache.txt" ] || scripts/build.sh "$linux" -DFW_WERROR=$werror
cmake --build "$linux" --target fw_generate fw_pack unitsim flashwright -j "$(nproc)" >/dev/null
scripts/build.sh "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DFW_HOST_TOOLS_DIR="$linux" -DFW_WERROR=$werror

# Wine: Debian's wine64 keeps its binaries out of PATH.
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  [ -n "$w" ] && [ -x "$w" ] && { wine="$w"; break; }
done
[ -n "$wine" ] || { echo "test-windows: Wine not found (scripts/deps.sh installs it)" >&2; exit 2; }
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/fw-wine.XXXXXX")"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export DISPLAY=""
unitsim_pid=""
echo_pid=""
cleanup() {
  [ -n "$echo_pid" ] && { kill -TERM "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true; }
  [ -n "$unitsim_pid" ] && { kill -TERM "$unitsim_pid" 2>/dev/null || true; wait "$unitsim_pid" 2>/dev/null || true; }
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$(date +%s)
"$wine" wineboot -i >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; exit 2; }
# One server for the whole run, its own output kept apart from the program's.
"$wineserver" -p >"$tmp/wineserver.log" 2>&1 || true
echo "test-windows: Wine prefix ready in $(( $(date +%s) - start )) s ($("$wine" --version 2>/dev/null))"

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; [ $# -gt 1 ] && echo "$2" | head -40; return 0; }

# 1. The Windows test programs; the port tests talk to an echoing
# pseudo-terminal that Wine reaches as COM9.
mkfifo "$tmp/echo.in"
python3 "$root/tests/win32/echo_pty.py" "$WINEPREFIX/dosdevices/com9" <"$tmp/echo.in" >"$tmp/echo.out" 2>&1 &
echo_pid=$!
exec 4>"$tmp/echo.in"  # closing it ends the echo
for _ in $(seq 1 100); do grep -q ready "$tmp/echo.out" 2>/dev/null && break; sleep 0.05; done
export FW_WIN32_ECHO_PORT=9
for exe in "$win"/test_*.exe; do
  name="$(basename "$exe" .exe)"
  if (cd "$tmp" && timeout 600 "$wine" "$exe" --gtest_brief=1 </dev/null >"$tmp/$name.out" 2>&1); then
    pass "$name ($(grep -o '[0-9]* tests\?' "$tmp/$name.out" | tail -1) under Wine)"
  else
    fail "$name" "$(tail -40 "$tmp/$name.out")"
  fi
done

exec 4>&-
wait "$echo_pid" || true
echo_pid=""
unset FW_WIN32_ECHO_PORT

# 2. The same scenarios on Linux and on Windows. Each run uses its own copy of
# the program, so its LogFiles folder is its own.
mkdir -p "$tmp/lin" "$tmp/win" "$tmp/com"
cp "$linux/flashwright" "$tmp/lin/"
cp "$win/flashwright.exe" "$tmp/win/"
run_linux() {  # output file, then arguments
  local out="$1"; shift
  set +e
  (cd "$tmp/lin" && CORVANTACOMDIR="$tmp/com" HOME="$tmp/lin" timeout 300 ./flashwright "$@" </dev/null >"$out" 2>&1)
  echo $? >"$out.rc"
  set -e
}
run_windows() {
  local out="$1"; shift
  set +e
  (cd "$tmp/win" && timeout 300 "$wine" flashwright.exe "$@" </dev/null >"$out" 2>&1)
  echo $? >"$out.rc"
  set -e
}
# The log file's name is the one line where the platforms differ: checked for
# its own form, then left out of the comparison (with its continuation line).
without_log_name() { awk '/^   LogFile         : /{skip=1; next} skip && /^                     /{next} {skip=0; print}' "$1"; }
compare() {  # name, linux output, windows output
  if [ "$(cat "$2.rc")" != "$(cat "$3.rc")" ]; then
    fail "$1: exit code $(cat "$2.rc") on Linux, $(cat "$3.rc") under Wine" "$(cat "$3")"
  elif ! d="$(diff <(without_log_name "$2") <(without_log_name "$3"))"; then
    fail "$1: output differs (< Linux, > Wine)" "$d"
  else
    pass "$1 (exit code $(cat "$2.rc"), $(wc -l <"$2") lines alike)"
  fi
}

# Usage text and exit code 1.
run_linux "$tmp/usage.lin" -q
run_windows "$tmp/usage.win" -q
compare "usage" "$tmp/usage.lin" "$tmp/usage.win"

# A bad argument after a parameter file: exit code 2 and the message written back.
printf 'CorvantaHomeDir=C:\\Corvanta\r\nMessage=\r\n' >"$tmp/lin/params.txt"
cp "$tmp/lin/params.txt" "$tmp/win/params.txt"
run_linux "$tmp/params.lin" params.txt -q
run_windows "$tmp/params.win" params.txt -q
compare "parameter file" "$tmp/params.lin" "$tmp/params.win"
if cmp -s "$tmp/lin/params.txt" "$tmp/win/params.txt" && grep -q '^Message=Incorrect arguments' "$tmp/win/params.txt"; then
  pass "parameter file write-back alike ($(tr -d '\r' <"$tmp/win/params.txt" | grep Message))"
else
  fail "parameter file write-back" "$(diff "$tmp/lin/params.txt" "$tmp/win/params.txt"; cat -A "$tmp/win/params.txt")"
fi

# A port that is not there.
run_linux "$tmp/absent.lin" -i -y COM200
run_windows "$tmp/absent.win" -i -y COM200
compare "absent port COM200" "$tmp/absent.lin" "$tmp/absent.win"

# Interrogation of the stand-in unit, published as COM7 to each side in turn.
interrogate() {  # side: lin or win
  local side="$1" dir="$tmp/com"
  [ "$side" = win ] && dir="$WINEPREFIX/dosdevices"
  "$linux/unitsim" --scenario "$root/sim/scenarios/default.scn" --com 7 --dir "$dir" \
    --state "$tmp/state.$side" >"$tmp/unitsim.$side" 2>&1 &
  unitsim_pid=$!
  for _ in $(seq 1 200); do
    grep -q ready "$tmp/unitsim.$side" 2>/dev/null && break
    sleep 0.05
  done
  if [ "$side" = lin ]; then run_linux "$tmp/inter.lin" -i -y COM7; else run_windows "$tmp/inter.win" -i -y COM7; fi
  kill -TERM "$unitsim_pid"
  wait "$unitsim_pid" || true
  unitsim_pid=""
}
interrogate lin
interrogate win
compare "interrogation -i -y COM7 against unitsim" "$tmp/inter.lin" "$tmp/inter.win"
if grep -q '^   Unit Type' "$tmp/inter.win"; then pass "interrogation reached the unit under Wine"
else fail "interrogation reached the unit under Wine" "$(cat "$tmp/inter.win")"; fi

# The log files: under the program's folder, named as the console said, in
# the Windows path form there.
logs="$(cd "$tmp/win/LogFiles" 2>/dev/null && ls -- 20*.log 2>/dev/null | wc -l)"
# (a name longer than 58 characters goes on below, after 21 blanks)
shown="$(tr -d '\r' <"$tmp/inter.win" | awk '/^   LogFile         : /{printf "%s", substr($0, 22); on=1; next}
  on && /^                     /{printf "%s", substr($0, 22); next} {on=0}')"
if [ "$logs" -ge 1 ] && [[ "$shown" =~ ^Z:\\.*\\win\\LogFiles\\20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]\ [0-9][0-9]-[0-9][0-9]-[0-9][0-9](-[0-9]+)?\.log$ ]] \
   && [ -f "$tmp/win/LogFiles/${shown##*\\}" ] && grep -q 'COMPUTERNAME=' "$tmp/win/LogFiles/${shown##*\\}"; then
  pass "log file $shown"
else
  fail "log file under LogFiles\\ ($logs files; shown: $shown)" "$(ls -la "$tmp/win" "$tmp/win/LogFiles" 2>&1)"
fi

# 3. A console break while the program waits for a port number typed at the
# console (no unit anywhere): "-- stopped", the port closed, exit code 1.
mkfifo "$tmp/keys"
(cd "$tmp/win" && exec env CORVANTAPORT= "$wine" flashwright.exe <"$tmp/keys" >"$tmp/break.win" 2>&1) &
breaker=$!
exec 3>"$tmp/keys"  # the console input stays open, with nothing typed
for _ in $(seq 1 1200); do
  grep -q 'Please enter COM port number' "$tmp/break.win" 2>/dev/null && break
  kill -0 "$breaker" 2>/dev/null || break
  sleep 0.1
done
set +e
kill -INT "$breaker" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$breaker" 2>/dev/null || break; sleep 0.1; done
kill -0 "$breaker" 2>/dev/null && kill -KILL "$breaker"
wait "$breaker"
rc=$?
set -e
exec 3>&-
if [ "$rc" = 1 ] && grep -q -- '^-- stopped' "$tmp/break.win"; then
  pass "console break while waiting: -- stopped, exit code 1"
else
  fail "console break while waiting (exit code $rc)" "$(cat "$tmp/break.win")"
fi

echo "test-windows: $(( $(date +%s) - start )) s under Wine"
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
