#!/bin/sh
# Makes the fuzz targets' seed corpora in fuzz/seeds/ with the real
# archivers (arc, arj, jlha, zip) and the test packets and texts; run it
# again when a format's seeds should change. Needs the archivers on PATH.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seeds="$here/seeds"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$seeds/arc" "$seeds/arj" "$seeds/lzh" "$seeds/zip" "$seeds/packet" "$seeds/flow" "$seeds/request" "$seeds/config"
cd "$work"
printf 'AREA:TEST\rhello from a\r' > a.pkt
printf 'netmail line\r%.0s' $(seq 1 40) > b.pkt
seq 1 120 > c.bin
: > e.pkt
touch -d '2020-01-02 03:04:06' a.pkt b.pkt c.bin e.pkt
arc a one.arc a.pkt </dev/null >/dev/null; arc as two.arc b.pkt c.bin e.pkt </dev/null >/dev/null
arj a -y one.arj a.pkt >/dev/null; arj a -y -m0 two.arj b.pkt c.bin e.pkt >/dev/null
jlha a0 l0.lzh a.pkt >/dev/null; jlha a1 l1.lzh b.pkt c.bin >/dev/null; jlha a2 l2.lzh a.pkt e.pkt >/dev/null
zip -X -q one.zip a.pkt; zip -X -q -0 two.zip b.pkt c.bin e.pkt; zip -X -q -fd dd.zip a.pkt b.pkt
cp one.arc two.arc "$seeds/arc/"
cp one.arj two.arj "$seeds/arj/"
cp l0.lzh l1.lzh l2.lzh "$seeds/lzh/"
cp one.zip two.zip dd.zip "$seeds/zip/"
# Packets: an empty one (header and end), one with a message as a tosser
# writes it, and a 2+ header like crashmail's.
python3 - "$seeds" <<'PY'
import sys, struct
seeds = sys.argv[1]
def header(cw=False):
    h = bytearray(58)
    struct.pack_into('<HHHHHHHHHHHH', h, 0, 2, 1, 2026, 11, 24, 5, 33, 14, 0, 2, 5020, 5020)
    if cw:
        h[24] = 0xfe; h[25] = 1; struct.pack_into('<HH', h, 34, 2, 2)
        h[40] = 0; h[41] = 1; h[43] = 7; h[44] = 1; struct.pack_into('<HH', h, 46, 2, 2)
    return bytes(h)
msg = struct.pack('<HHHHHHH', 2, 2, 1, 5020, 5020, 0, 0) + b'24 Dec 26  05:33:07\0Sysop B\0Sysop A\0Hello\0text line\r\0'
open(seeds + '/packet/empty.pkt', 'wb').write(header() + b'\0\0')
open(seeds + '/packet/one.pkt', 'wb').write(header() + msg + b'\0\0')
open(seeds + '/packet/twoplus.pkt', 'wb').write(header(True) + msg + msg + b'\0\0')
open(seeds + '/flow/lines.flo', 'wb').write(b'/pub/nodelist.z26\r\n^/var/spool/out/0000abcd.pkt\n#/tmp/gone.mo0\n~/sent\n')
open(seeds + '/flow/one.flo', 'wb').write(b'@/home/files/a.tic\n')
open(seeds + '/request/files.req', 'wb').write(b'FILES\r\nNODELIST !secret\nnewfiles\n')
open(seeds + '/config/tarnwick.cfg', 'wb').write(
    b'; a configuration\nLOG tw.log\nLOGLEVEL 4\nNOWAIT\nWAIT 30\nSHARED\nCOMPATIBLE\nCOPY 2 . .\n'
    b'FLAGS .\nTASK 3\nMAXSIZE 200\nNORENAME\nNOOUT\nLOG tarnwick.cfg\nBOGUS\n')
PY
