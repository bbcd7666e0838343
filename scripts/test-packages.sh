#!/usr/bin/env bash
# The packages: builds them from the existing build folders and checks them.
#
# Usage: scripts/test-packages.sh [LINUX_BUILD_DIR] [WINDOWS_BUILD_DIR]
#   (defaults: build and build-win32 below the repository)
#
#   1. cpack makes the Debian package from the Linux build folder (built first
#      when needed; a built folder is reused as it is);
#   2. its control data: the version is the program's own (the banner's), valid
#      for Debian; it depends on the C library; no maintainer scripts; every
#      file root's; the programs, manual pages, scenarios and documentation in
#      their places;
#   3. dpkg-deb -x unpacks it into a temporary root; the unpacked unitsim serves
#      the unpacked default scenario on a pseudo-terminal, and the unpacked
#      flashwright, started through PATH, interrogates it (-i -y) as an
#      unprivileged user (nobody when run as root): exit code 0, the unit
#      reported, the log in the user's state folder and nothing written beside
#      the program, no lock file left;
#   4. each manual page renders with man -l without a warning and names every
#      option its program's usage text names;
#   5. lintian reports no error (its warnings are printed);
#   6. with the Windows toolchain in the tree, cpack makes the zip from the
#      Windows build folder: flashwright.exe (and primewright.exe) as Windows
#      programs, and the README.
# Prints "N passed, N failed" and exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
linux="$(realpath -m "${1:-build}")"
win="$(realpath -m "${2:-build-win32}")"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | head -40; return 0; }
check() {  # name, then a command that must succeed
  local name="$1"; shift
  if out="$("$@" 2>&1)"; then pass "$name"; else fail "$name" "$out"; fi
}

tmp="$(mktemp -d "${TMPDIR:-/tmp}/fw-packages.XXXXXX")"
unitsim_pid=""
cleanup() {
  if [ -n "$unitsim_pid" ]; then
    kill -TERM "$unitsim_pid" 2>/dev/null || true
    wait "$unitsim_pid" 2>/dev/null || true
  fi
  chmod -R u+w "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start=$(date +%s)

# The version the program prints, read independently of the build: 6, 11, 4 -> 6.11r04.
header=src/frame/command_line.h
major="$(sed -n 's/.*kVersionMajor = \([0-9]*\);.*/\1/p' "$header")"
minor="$(sed -n 's/.*kVersionMinor = \([0-9]*\);.*/\1/p' "$header")"
release="$(sed -n 's/.*kVersionRelease = \([0-9]*\);.*/\1/p' "$header")"
version="$(printf '%d.%02dr%02d' "$major" "$minor" "$release")"
programs=(flashwright unitsim)
[ -f tools/primewright/CMakeLists.txt ] && programs+=(primewright)

# 1. The Debian package.
[ -f "$linux/CMakeCache.txt" ] || scripts/build.sh "$linux" -DFW_WERROR=$werror
build() {  # folder, targets: an incremental build, its output shown only when it fails
  local dir="$1"; shift
  cmake --build "$dir" -j "$(nproc)" --target "$@" >"$tmp/build.log" 2>&1 \
    || { tail -40 "$tmp/build.log"; echo "build of $dir failed" >&2; exit 1; }
}
build "$linux" "${programs[@]}" fw_package_files
rm -rf "$linux/packages"
if ! (cd "$linux" && cpack -G DEB) >"$tmp/cpack-deb.log" 2>&1; then
  fail "cpack -G DEB" "$(tail -40 "$tmp/cpack-deb.log")"
  echo "packages: $passed passed, $failed failed"
  exit 1
fi
deb="$(ls "$linux"/packages/flashwright_*.deb)"
pass "cpack made $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# 2. Control data and contents.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = flashwright ] && [ "$(field Version)" = "$version" ] \
  && dpkg --validate-version "$(field Version)" \
  && pass "version $(field Version): the program's own, valid for Debian" \
  || fail "version" "package $(field Package) $(field Version), program $version"
check "depends on the C library ($(field Depends))" grep -q 'libc6' <<<"$(field Depends)"
mkdir "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
scripts="$(cd "$tmp/control" && ls preinst postinst prerm postrm config 2>/dev/null || true)"
[ -z "$scripts" ] && pass "no maintainer scripts" || fail "no maintainer scripts" "$scripts"
dpkg-deb -c "$deb" >"$tmp/contents"
owners="$(awk '$2 != "root/root" {print}' "$tmp/contents")"
[ -z "$owners" ] && pass "every file owned by root" || fail "every file owned by root" "$owners"
expect=(./usr/share/doc/flashwright/copyright ./usr/share/doc/flashwright/changelog.gz
        ./usr/share/doc/flashwright/README.md ./usr/share/doc/flashwright/docs/unitsim.md)
for p in "${programs[@]}"; do expect+=("./usr/bin/$p" "./usr/share/man/man1/$p.1.gz"); done
for s in sim/scenarios/*.scn; do expect+=("./usr/share/flashwright/scenarios/$(basename "$s")"); done
missing=()
for path in "${expect[@]}"; do
  awk '{print $6}' "$tmp/contents" | grep -qxF -- "$path" || missing+=("$path")
done
[ ${#missing[@]} -eq 0 ] && pass "contents: ${#expect[@]} expected files (${programs[*]}, pages, scenarios, docs)" \
  || fail "contents" "missing: ${missing[*]}"

# 3. Unpacked into a temporary root and run as an unprivileged user.
chmod 755 "$tmp"
dpkg-deb -x "$deb" "$tmp/root"
chmod -R a-w "$tmp/root/usr"   # an installed copy: its folder is not the user's to write
mkdir -p "$tmp/home" "$tmp/com"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown 65534:65534 "$tmp/home" "$tmp/com"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
user_env=(env -i PATH="$tmp/root/usr/bin:/usr/bin:/bin" HOME="$tmp/home" LANG=C.UTF-8)
bin="$tmp/root/usr/bin"
"${as_user[@]}" "${user_env[@]}" "$bin/unitsim" --scenario "$tmp/root/usr/share/flashwright/scenarios/default.scn" \
  --com 1 --dir "$tmp/com" --state "$tmp/com/state.txt" --quiet >"$tmp/unitsim.out" 2>&1 &
unitsim_pid=$!
for _ in $(seq 1 200); do
  grep -q ready "$tmp/unitsim.out" 2>/dev/null && break
  kill -0 "$unitsim_pid" 2>/dev/null || break
  sleep 0.05
done
set +e
(cd "$tmp/home" && timeout 300 "${as_user[@]}" "${user_env[@]}" CORVANTACOMDIR="$tmp/com" CORVANTAPORT=1 \
  CORVANTALOCKDIR="$tmp/com" flashwright -i -y </dev/null >"$tmp/run.out" 2>&1)
rc=$?
set -e
kill -TERM "$unitsim_pid" 2>/dev/null || true
wait "$unitsim_pid" 2>/dev/null || true
unitsim_pid=""
whoran="$([ ${#as_user[@]} -gt 0 ] && echo nobody || id -un)"
if [ "$rc" = 0 ] && grep -q '^-- interrogating unit' "$tmp/run.out" && grep -q '^   Unit Type' "$tmp/run.out"; then
  pass "installed flashwright -i -y against installed unitsim as $whoran: exit code 0, unit reported"
else
  fail "installed flashwright -i -y against installed unitsim (exit code $rc)" "$(cat "$tmp/unitsim.out" "$tmp/run.out")"
fi
state="$tmp/home/.local/state/flashwright/LogFiles"
log="$(ls "$state"/20*.log 2>/dev/null | head -1 || true)"
# The name the console showed (longer names go on in a line of 21 blanks).
shown="$(tr -d '\r' <"$tmp/run.out" | awk '/^   LogFile         : /{sub(/^   LogFile         : /, ""); name=$0; more=1; next}
  more && /^                     [^ ]/{sub(/^ +/, ""); name=name $0} {more=0} END{print name}')"
if [ -n "$log" ] && [ "$shown" = "$log" ] && grep -q 'COMPUTERNAME=' "$log" && grep -q 'flashwright -i -y' "$log"; then
  pass "log in the state folder: ${log#"$tmp"/}"
else
  fail "log in the state folder ~/.local/state/flashwright/LogFiles" "shown: $shown; found: $log; $(ls -laR "$tmp/home" 2>&1 | head -20)"
fi
beside="$(find "$tmp/root" -name LogFiles -o -name CorvantaLogFiles -o -name '*.log' | head)"
[ -z "$beside" ] && pass "nothing written beside the installed program" || fail "nothing written beside the installed program" "$beside"
left="$(ls "$tmp/com" | grep -v '^state.txt$' || true)"
[ -f "$tmp/com/state.txt" ] && [ -z "$left" ] && pass "unitsim wrote its state; no lock file or link left" \
  || fail "unitsim state written, no lock file or link left" "$(ls -la "$tmp/com")"

# 4. Manual pages: no warnings, and every option of the program's usage text.
for p in "${programs[@]}"; do
  page="$tmp/root/usr/share/man/man1/$p.1.gz"
  rendered="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$tmp/man.err")" || true
  if [ -s "$tmp/man.err" ] || ! grep -q '^EXIT STATUS' <<<"$rendered" || ! grep -q '^EXAMPLES' <<<"$rendered" \
     || ! grep -q '^ENVIRONMENT' <<<"$rendered"; then
    fail "man -l $p.1: renders without warnings, with environment, exit status, examples" "$(cat "$tmp/man.err")"
    continue
  fi
  # The options the program's own usage names ("-i ...", "--scenario FILE ...").
  case "$p" in
    flashwright) usage="$("$bin/flashwright" -q </dev/null 2>&1 || true)" ;;
    *) usage="$("$bin/$p" --help </dev/null 2>&1 || true)" ;;
  esac
  options="$(grep -oE '^ *(-[a-z]+|--[a-z-]+)' <<<"$usage" | tr -d ' ' | sort -u)"
  absent=()
  for o in $options; do grep -qE -- "(^|[^a-z-])$o([^a-z-]|$)" <<<"$rendered" || absent+=("$o"); done
  if [ -z "$options" ]; then
    fail "man -l $p.1: options of the usage text" "no options read from: $usage"
  elif [ ${#absent[@]} -gt 0 ]; then
    fail "man -l $p.1: options of the usage text" "not in the page: ${absent[*]}"
  else
    pass "man -l $p.1: no warnings; names all $(wc -w <<<"$options") options of the usage text"
  fi
done

# 5. lintian.
if lintian --fail-on error --display-level ">=warning" "$deb" >"$tmp/lintian.out" 2>&1; then
  pass "lintian: no errors, $(grep -c '^W:' "$tmp/lintian.out" || true) warnings"
else
  fail "lintian: no errors" "$(cat "$tmp/lintian.out")"
fi
grep -v 'running with root privileges' "$tmp/lintian.out" | sed 's/^/  lintian: /' || true

# 6. The Windows zip.
if [ -f cmake/mingw-w64-x86_64.cmake ]; then
  if [ ! -f "$win/CMakeCache.txt" ]; then
    scripts/build.sh "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DFW_HOST_TOOLS_DIR="$linux" -DFW_WERROR=$werror >/dev/null
  fi
  windows_programs=(flashwright)
  [ -f tools/primewright/CMakeLists.txt ] && windows_programs+=(primewright)
  build "$win" "${windows_programs[@]}"
  rm -rf "$win/packages"
  if (cd "$win" && cpack -G ZIP) >"$tmp/cpack-zip.log" 2>&1; then
    zip="$(ls "$win"/packages/flashwright-*-win64.zip)"
    top="flashwright-$version-win64"
    want=("$top/flashwright.exe" "$top/README.md")
    [ -f tools/primewright/CMakeLists.txt ] && want+=("$top/primewright.exe")
    if python3 - "$zip" "${want[@]}" <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = set(z.namelist())
bad = [w for w in sys.argv[2:] if w not in names]
for w in sys.argv[2:]:
    if w.endswith(".exe") and w in names:
        data = z.read(w)
        off = int.from_bytes(data[0x3C:0x40], "little")
        if data[:2] != b"MZ" or data[off:off + 4] != b"PE\0\0":
            bad.append(w + " (not a Windows program)")
if bad:
    print("missing or wrong:", *bad, "in", sorted(names))
    sys.exit(1)
PY
    then pass "cpack made $(basename "$zip"): ${want[*]#"$top"/}"
    else fail "Windows zip contents" "$(python3 -c "import sys,zipfile;print(zipfile.ZipFile(sys.argv[1]).namelist())" "$zip")"; fi
  else
    fail "cpack -G ZIP" "$(tail -40 "$tmp/cpack-zip.log")"
  fi
else
  echo "SKIP Windows zip: no Windows toolchain (cmake/mingw-w64-x86_64.cmake) in this tree"
fi

echo "test-packages: $(( $(date +%s) - start )) s"
echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
