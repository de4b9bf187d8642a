#!/usr/bin/env bash
# Builds the Debian package from this checkout (as a user would, with
# dpkg-buildpackage -us -uc -b, in a copy of the tree) and checks what it
# holds: the files and conffiles, a stripped and hardened binary, the shipped
# configuration, the packaged program moving mail, its --version, --help and
# --status, lintian's tags and the systemd units.
#
# Run it as root on Debian 12: it installs the packaging tools when missing.
# TARNWICK_DEB_SKIP_CLI=1 skips the --version, --help and --status checks.
# TARNWICK_DEB_KEEP=1 keeps the temporary folder (its name is printed).
# TARNWICK_DEB_FROM=HEAD builds the last commit (with the work tree's debian/
# folder) instead of the work tree as it is.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
version=1.20-1
arch=$(dpkg --print-architecture)

passed=0
failed=0
skipped=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
skip() { echo "SKIP: $*"; skipped=$((skipped + 1)); }
check() {  # check DESCRIPTION COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

bash "$top/tests/install-missing.sh" dpkg-dev debhelper fakeroot lintian cmake g++ file binutils rsync

work=$(mktemp -d /tmp/tarnwick-deb.XXXXXX)
if [ "${TARNWICK_DEB_KEEP:-0}" = 1 ]; then
  echo "Keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

# ---- the build ------------------------------------------------------------

# The tracked files and the new ones not ignored (build folders are), as far
# as they exist in the work tree.
src=$work/tarnwick-1.20
mkdir -p "$src"
if [ -n "${TARNWICK_DEB_FROM:-}" ]; then
  git -C "$top" archive "$TARNWICK_DEB_FROM" | tar -x -C "$src"
  rsync -a --exclude=.gitignore "$top/debian/" "$src/debian/"
else
  (cd "$top" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$top" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    rsync -a --from0 --files-from=- "$top/" "$src/"
fi

echo "Building the package in $src"
start=$SECONDS
if (cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  pass "dpkg-buildpackage -us -uc -b ($((SECONDS - start)) s)"
else
  tail -n 60 "$work/build.log"
  fail "dpkg-buildpackage -us -uc -b (log above)"
  echo "$passed passed, $failed failed, $skipped skipped"
  exit 1
fi

deb=$work/tarnwick_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  ls -l "$work"
  fail "the build made $(basename "$deb")"
  echo "$passed passed, $failed failed, $skipped skipped"
  exit 1
fi
pass "the build made $(basename "$deb")"

# The compiler must have had the distribution's flags on every source file.
check "the compiler ran with -fstack-protector-strong and _FORTIFY_SOURCE" \
  grep -q -- '-fstack-protector-strong.*_FORTIFY_SOURCE\|_FORTIFY_SOURCE.*-fstack-protector-strong' "$work/build.log"
check "the program was configured as a Release build without the tests" \
  grep -q -- '-DCMAKE_BUILD_TYPE=Release.*-DTARNWICK_TESTS=OFF' "$work/build.log"

# ---- what the package holds ------------------------------------------------

dpkg-deb -c "$deb" >"$work/contents"
echo "--- dpkg-deb -c $(basename "$deb")"
cat "$work/contents"
echo "---"
# Paths as dpkg-deb lists them ("./usr/bin/tarnwick"); a unit may lie in
# /lib or /usr/lib, depending on debhelper's version.
has_path() { awk '{print $6}' "$work/contents" | grep -qxE "\./($1)"; }
for p in 'usr/bin/tarnwick' \
  'usr/share/man/man1/tarnwick\.1\.gz' \
  'etc/ftn/tarnwick\.cfg' \
  '(usr/)?lib/systemd/system/tarnwick\.service' \
  '(usr/)?lib/systemd/system/tarnwick\.timer' \
  'etc/logrotate\.d/tarnwick' \
  'usr/share/doc/tarnwick/copyright' \
  'usr/share/doc/tarnwick/changelog\.Debian\.gz' \
  'usr/share/doc/tarnwick/NEWS\.Debian\.gz' \
  'usr/share/doc/tarnwick/README\.Debian' \
  'usr/share/doc/tarnwick/README\.md(\.gz)?' \
  'usr/share/doc/tarnwick/examples/tarnwick-failure-mail@\.service' \
  'usr/share/doc/tarnwick/examples/worked/crashmail\.prefs' \
  'usr/share/doc/tarnwick/examples/worked/tarnwick\.cfg' \
  'usr/share/doc/tarnwick/examples/worked/ftn-toss' \
  'usr/share/doc/tarnwick/examples/worked/binkd\.cfg'; do
  check "the package holds /${p//\\/}" has_path "$p"
done
check "the package holds nothing under /usr/local" \
  bash -c "! awk '{print \$6}' '$work/contents' | grep -q '^\./usr/local'"
check "the package holds no test program" \
  bash -c "! awk '{print \$6}' '$work/contents' | grep -qi 'test'"

dpkg-deb -f "$deb" Package Version Architecture Section Depends Recommends >"$work/fields"
cat "$work/fields"
check "the package is tarnwick $version for $arch, section net" \
  bash -c "grep -qx 'Package: tarnwick' '$work/fields' && grep -qx 'Version: $version' '$work/fields' &&
           grep -qx 'Architecture: $arch' '$work/fields' && grep -qx 'Section: net' '$work/fields'"
check "it depends on adduser (for the ftn user) and recommends binkd" \
  bash -c "grep -q '^Depends:.*adduser' '$work/fields' && grep -q '^Recommends:.*binkd' '$work/fields'"
check "it recommends logrotate, which its /etc/logrotate.d/tarnwick needs" \
  grep -Eq '^Recommends:.*\blogrotate\b' "$work/fields"

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
check "/etc/ftn/tarnwick.cfg is a conffile" grep -qx /etc/ftn/tarnwick.cfg "$work/control/conffiles"
check "/etc/logrotate.d/tarnwick is a conffile" grep -qx /etc/logrotate.d/tarnwick "$work/control/conffiles"
check "the postinst makes the ftn user only when it is missing" \
  bash -c "grep -q 'getent passwd ftn' '$work/control/postinst' && grep -q 'adduser --system --group' '$work/control/postinst'"
# The units stay off at install: the timer is enabled again on an upgrade
# only where the sysop had enabled it (debhelper's --no-enable form), and
# nothing starts a unit.
check "the postinst does not enable the timer on a new install" \
  bash -c "grep -q \"deb-systemd-helper debian-installed 'tarnwick.timer'\" '$work/control/postinst' &&
           ! grep -q \"deb-systemd-helper enable 'tarnwick.service'\" '$work/control/postinst'"
check "the postinst starts no unit" bash -c "! grep -q 'deb-systemd-invoke' '$work/control/postinst'"

# ---- the binary ------------------------------------------------------------

root=$work/root
dpkg -x "$deb" "$root"
# A first installer has no older build to stop.
check "NEWS.Debian holds no history a first installer cannot have" \
  bash -c "! zcat '$root/usr/share/doc/tarnwick/NEWS.Debian.gz' | grep -Eiq 'locking change|from before'"
bin=$root/usr/bin/tarnwick
file_out=$(file -b "$bin")
echo "file: $file_out"
check "the binary is stripped" bash -c "[[ '$file_out' == *', stripped'* ]]"
readelf -h -d -l -W "$bin" >"$work/readelf"
check "the binary is position-independent (PIE)" \
  bash -c "grep -Eq 'Type:[[:space:]]+DYN' '$work/readelf' && grep -q 'FLAGS_1.*PIE' '$work/readelf'"
check "the binary is linked with BIND_NOW" grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' "$work/readelf"
check "the binary has a read-only relocation segment (RELRO)" grep -q GNU_RELRO "$work/readelf"
check "the binary's stack is not executable" bash -c "grep GNU_STACK '$work/readelf' | grep -vq RWE"
check "the binary calls the fortified string functions" \
  bash -c "readelf --dyn-syms -W '$bin' | grep -q '__[a-z]*_chk'"
check "the binary needs no library beyond the C and C++ runtime" \
  bash -c "! readelf -d '$bin' | grep NEEDED | grep -Ev 'lib(c|m|stdc\+\+|gcc_s)\.so' | grep -q ."

# ---- the shipped configuration --------------------------------------------

cfg=$root/etc/ftn/tarnwick.cfg
check "the shipped configuration has no COPY line in force" \
  bash -c "! grep -Eiq '^[[:space:]]*COPY([[:space:]]|$)' '$cfg'"
binkd_outb=/var/spool/ftn/outb
if [ -r /etc/binkd/binkd.cfg ]; then
  # Debian binkd's outbound for its default domain, "domain fidonet PATH ZONE".
  binkd_outb=$(awk '$1 == "domain" && $2 == "fidonet" {print $3; exit}' /etc/binkd/binkd.cfg)
fi
check "a commented COPY line of the shipped configuration sends into binkd's outbound $binkd_outb" \
  grep -Eq "^;COPY 2 [^ ]+ $binkd_outb\$" "$cfg"
check "the shipped configuration names the log the logrotate snippet rotates" \
  bash -c "log=\$(awk '\$1 == \"LOG\" {print \$2}' '$cfg') && [ -n \"\$log\" ] &&
           grep -q \"^\$log {\" '$root/etc/logrotate.d/tarnwick'"

# The packaged program moves mail with the shipped configuration once its
# first COPY line is in force, all paths moved into a temporary spool.
t=$work/run
mkdir -p "$t/spool/tosser" "$t/spool/outb" "$t/spool/flags" "$t/log"
sed -e "s#/var/spool/ftn#$t/spool#g" -e "s#/var/log/ftn#$t/log#g" \
  -e '0,/^;COPY /s/^;COPY /COPY /' "$cfg" >"$t/tarnwick.cfg"
printf '/srv/files/a.tic\n' >"$t/spool/tosser/139c0002.flo"
printf '/srv/files/b.tic\n' >"$t/spool/outb/139c0002.flo"
rc=0
(cd "$t" && "$bin" /N "$t/tarnwick.cfg") >"$t/stdout" 2>"$t/stderr" </dev/null || rc=$?
check "the packaged program moves a flow file with the sample configuration (exit $rc)" \
  bash -c "[ $rc = 0 ] && [ ! -e '$t/spool/tosser/139c0002.flo' ] &&
           grep -q a.tic '$t/spool/outb/139c0002.flo' && grep -q b.tic '$t/spool/outb/139c0002.flo'"
check "its log file has the run's Start and End lines" \
  bash -c "grep -q 'TRWK Start Tarnwick version 1.20' '$t/log/tarnwick.log' &&
           grep -q 'TRWK End Tarnwick version 1.20' '$t/log/tarnwick.log'"
check "its task flag is gone after the run" bash -c "[ ! -e '$t/spool/flags/task.01' ]"

# The service checks the configuration first: the edited one passes, the
# shipped one (no COPY line in force) is found wanting, and neither check
# writes a file.
before_check=$(find "$t" -printf '%p %s %T@\n' | sort)
rc=0
out=$("$bin" --check "$t/tarnwick.cfg" 2>&1 </dev/null) || rc=$?
echo "$out"
check "--check passes the edited sample configuration (exit $rc)" test "$rc" = 0
rc=0
out=$("$bin" --check "$cfg" 2>&1 </dev/null) || rc=$?
echo "$out"
check "--check finds no COPY in force in the shipped configuration (exit $rc)" \
  bash -c '[ "$1" = 1 ] && grep -q "No COPY statement accepted" <<<"$2"' _ "$rc" "$out"
check "--check changes no file" test "$before_check" = "$(find "$t" -printf '%p %s %T@\n' | sort)"

# ---- --version, --help and --status ---------------------------------------

# A folder with a tarnwick.cfg in it that would move mail: --version and
# --help must neither read it nor touch a file.
snapshot() { (cd "$1" && find . -printf '%p %y %s %m\n' | sort && find . -type f -print0 | sort -z | xargs -0r md5sum); }
if [ "${TARNWICK_DEB_SKIP_CLI:-0}" = 1 ]; then
  skip "--version, --help and --status (TARNWICK_DEB_SKIP_CLI=1)"
else
  c=$work/cli
  mkdir -p "$c/src" "$c/dst" "$c/flags"
  printf 'LOG %s/tarnwick.log\nNOWAIT\nTASK 1\nFLAGS %s/flags\nCOPY 2 %s/src %s/dst\n' "$c" "$c" "$c" "$c" >"$c/tarnwick.cfg"
  printf '/srv/files/a.tic\n' >"$c/src/139c0002.flo"
  before=$(snapshot "$c")

  rc=0
  out=$(cd "$c" && "$bin" --version 2>&1 </dev/null) || rc=$?
  echo "$out"
  check "--version ends 0 (exit $rc)" test "$rc" = 0
  check "--version prints the version line" grep -q 'Tarnwick version 1\.20' <<<"$out"
  check "--version prints the build date" grep -Eq '\b(19|20)[0-9]{2}\b' <<<"$out"
  check "--version reads no configuration and touches no file" test "$before" = "$(snapshot "$c")"

  rc=0
  out=$(cd "$c" && "$bin" --help 2>&1 </dev/null) || rc=$?
  echo "$out"
  check "--help ends 0 (exit $rc)" test "$rc" = 0
  check "--help prints the usage" bash -c 'grep -q "/N" <<<"$1" && grep -q -- "--status" <<<"$1"' _ "$out"
  check "--help points to the man page" grep -Eq 'man tarnwick|tarnwick\(1\)' <<<"$out"
  check "--help gives the exit codes of a run, --check and --status" \
    bash -c 'grep -q "255" <<<"$1" && grep -q -- "--check    0" <<<"$1" && grep -q -- "--status   0" <<<"$1" &&
             grep -q "2 the configuration" <<<"$1"' _ "$out"
  check "--help reads no configuration and touches no file" test "$before" = "$(snapshot "$c")"

  # Fresh mail waiting in the source is nothing stuck.
  rc=0
  out=$("$bin" --status "$c/tarnwick.cfg" 2>&1 </dev/null) || rc=$?
  echo "$out"
  check "--status ends 0 when nothing is stuck (exit $rc)" test "$rc" = 0
  check "--status names the node with mail waiting" grep -Eiq '5020/2|139c0002' <<<"$out"
  rc=0
  out=$("$bin" --status --format=tsv "$c/tarnwick.cfg" 2>&1 </dev/null) || rc=$?
  echo "$out"
  check "--status --format=tsv ends 0 and writes tab-separated lines (exit $rc)" \
    bash -c '[ "$1" = 0 ] && grep -q "	" <<<"$2"' _ "$rc" "$out"
  check "--status changes no file of the outbounds and the flag folder" test "$before" = "$(snapshot "$c")"

  # A journal awaiting its rollback is something stuck.
  printf 'journal\n' >"$c/dst/139c0002.twj"
  before=$(snapshot "$c")
  rc=0
  "$bin" --status "$c/tarnwick.cfg" >/dev/null 2>&1 </dev/null || rc=$?
  check "--status ends 1 when a journal awaits its rollback (exit $rc)" test "$rc" = 1
  check "--status leaves the journal alone" test "$before" = "$(snapshot "$c")"
fi

# ---- lintian ---------------------------------------------------------------

echo "--- lintian $(basename "$deb")"
lintian --info --display-info --display-experimental --pedantic "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
echo "---"
# The one tag left: the package is not uploaded to Debian, so there is no
# "intent to package" bug for its first changelog entry to close.
accepted='initial-upload-closes-no-bugs'
grep -E '^[EWIPX]: ' "$work/lintian" | grep -Ev ": ($accepted)( |\$)" >"$work/lintian-left" || true
check "lintian reports no tag but $accepted" test ! -s "$work/lintian-left"
cat "$work/lintian-left"

# ---- the systemd units -----------------------------------------------------

if ! command -v systemd-analyze >/dev/null 2>&1; then
  skip "systemd-analyze verify: systemd-analyze is not installed"
else
  # verify wants the program named by ExecStart to exist, so the units are
  # checked with the path of the unpacked binary put in.
  u=$work/units
  mkdir -p "$u"
  unitdir=$(dirname "$(find "$root" -name tarnwick.service -path '*systemd/system*' | head -n 1)")
  sed -E "s#^(ExecStart(Pre|Post)?)=/usr/bin/tarnwick #\1=$bin #" "$unitdir/tarnwick.service" >"$u/tarnwick.service"
  cp "$unitdir/tarnwick.timer" "$u/tarnwick.timer"
  check "the service still runs the packaged /usr/bin/tarnwick" \
    grep -qx 'ExecStart=/usr/bin/tarnwick --failure-exit=1 /N /etc/ftn/tarnwick.cfg' "$unitdir/tarnwick.service"
  check "the service checks the configuration before the run" \
    grep -qx 'ExecStartPre=/usr/bin/tarnwick --check /etc/ftn/tarnwick.cfg' "$unitdir/tarnwick.service"
  rc=0
  (cd "$u" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$u/tarnwick.service" "$u/tarnwick.timer") >"$work/verify" 2>&1 || rc=$?
  echo "--- systemd-analyze verify (exit $rc)"
  cat "$work/verify"
  echo "---"
  # Lines about the host (no systemd running, units of the host's own
  # packages) are not about these units.
  if grep -v -e '^$' "$work/verify" | grep -q 'tarnwick'; then
    fail "systemd-analyze verify finds fault with the units"
  elif [ "$rc" != 0 ]; then
    fail "systemd-analyze verify ended $rc"
  else
    pass "systemd-analyze verify accepts tarnwick.service and tarnwick.timer"
  fi
  # The sandbox: systemd's own rating of the service's exposure (0 to 10).
  rc=0
  (cd "$u" && systemd-analyze security --offline=yes --threshold=15 --no-pager tarnwick.service) >"$work/security" 2>&1 || rc=$?
  grep -E 'Overall exposure' "$work/security" || tail -n 5 "$work/security"
  check "systemd-analyze security rates the service's exposure at 1.5 or below" test "$rc" = 0
fi

echo "package: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
