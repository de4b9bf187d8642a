#!/bin/sh
# The benchmark's rows through sshfs: an sshd of its own on 127.0.0.1 (a key
# made for the run, root by key only), sshfs onto a folder of this machine,
# and the packet rows run with both outbounds on the mount, so that every
# lookup, rename and sync is a round trip as to another machine.
#
# bench/sshfs-rows.sh BUILD [SIZES] [ROUNDS] [TARNWICK_BENCH OPTION...]
#   BUILD   a build folder with tarnwick and bench/ built (the bench target)
#   SIZES   packet counts, default 1000,4000
#   ROUNDS  rounds per row, default 3
# SSHFS_OPTIONS, when set, is added to sshfs's -o (dcache_max_size=100000, say).
# Needs sshfs, openssh-server and fuse3 (tests/install-missing.sh installs them).
set -eu

build=${1:?usage: bench/sshfs-rows.sh BUILD [SIZES] [ROUNDS] [OPTION...]}
sizes=${2:-1000,4000}
rounds=${3:-3}
[ $# -ge 3 ] && shift 3 || shift $#

build=$(cd "$build" && pwd)
for f in "$build/tarnwick" "$build/bench/tarnwick_bench" "$build/bench/floor_loop"; do
    [ -x "$f" ] || { echo "missing $f (cmake --build $build --target tarnwick_bench floor_loop)" >&2; exit 2; }
done
for p in sshfs ssh-keygen fusermount3; do
    command -v "$p" >/dev/null 2>&1 || { echo "$p not installed" >&2; exit 2; }
done
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || { echo "sshd not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/tarnwick-sshfs-bench.XXXXXX)
server="$work/server"
view="$work/view"
pid=""
cleanup() {
    fusermount3 -u "$view" 2>/dev/null || fusermount3 -uz "$view" 2>/dev/null || true
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$server" "$view" /run/sshd

ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
"$sshd" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do
    sshfs -p "$port" -o "IdentityFile=$work/client_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR${SSHFS_OPTIONS:+,$SSHFS_OPTIONS}" \
        "root@127.0.0.1:$server" "$view" 2>/dev/null && break
    sleep 1
done
mountpoint -q "$view" || { echo "sshfs could not mount (sshd: $(cat "$work/sshd.log"))" >&2; exit 1; }

"$build/bench/tarnwick_bench" "$build/tarnwick" "$build/bench/floor_loop" --dir "$view" \
    --sizes "$sizes" --rounds "$rounds" --only "into an empty" --no-strace "$@"
