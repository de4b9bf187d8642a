// Packets a real tosser wrote pass the packet test: crashmail tosses netmail
// for 2:5020/2 into two outbounds (a packet of its own in each), Tarnwick
// joins them, and crashmail reads every message of the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/packets.h"
#include "support/test_support.h"

namespace {

// Tosses netmail from 2:5020/9 to 2:5020/2, count messages tagged tag, with
// crashmail acting as 2:5020/1 into outbound; the packet it wrote there.
std::string crashmail_netmail(const std::string& work, const std::string& outbound, const std::string& tag,
                              int count, std::string* report) {
    // The outbound is not made here, so the caller must have created it before the toss.
    for (const char* d : {"inb", "tmp", "pkt", "msg/net", "msg/bad"}) make_dir(work + "/" + d);
    Packet inbound;
    inbound.orig = {2, 5020, 9};
    inbound.dest = {2, 5020, 1};
    for (int i = 0; i < count; ++i) {
        PacketMessage m = netmail(tag + "-" + std::to_string(i), static_cast<std::size_t>(i) * 700);
        m.orig_node = 9;
        char msgid[64];
        // The serial restarts at 0x4000 on every call, so old-0 and new-0 both carry 00004000.
        // Each call has its own work folder and with it its own DUPEFILE, so neither toss knows
        // the other's numbers.
        std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:5020/9 %08x\r", 0x4000 + i);
        // INTL names the destination first, then the origin. The inbound packet is addressed to
        // 2:5020/1 but its messages are for 2:5020/2, so crashmail has to route them on by the
        // ROUTE line below.
        m.text = "\x01INTL 2:5020/2 2:5020/9\r" + std::string(msgid) + m.text;
        inbound.messages.push_back(m);
    }
    write_file(work + "/inb/0000000a.pkt", make_packet(inbound));
    const std::string prefs = "SYSOP \"Sysop A\"\nLOGFILE \"" + work + "/cm.log\"\nLOGLEVEL 3\nDUPEFILE \"" + work +
                              "/dupes\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + work +
                              "/inb\"\nOUTBOUND \"" + outbound + "\"\nTEMPDIR \"" + work + "/tmp\"\nCREATEPKTDIR \"" +
                              work + "/pkt\"\nPACKETDIR \"" + work + "/pkt\"\nSTATSFILE \"" + work + "/stats\"\n" +
                              "AKA 2:5020/1\nNODE 2:5020/2 \"\" \"\" AUTOADD\nNODE 2:5020/9 \"\" \"\" AUTOADD\n"
                              "ROUTE \"2:5020/2\" \"2:5020/2\" 2:5020/1\n"
                              "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + work + "/msg/net\"\n"
                              "AREA \"BAD\" 2:5020/1 MSG \"" + work + "/msg/bad\"\n";
    write_file(work + "/a.prefs", prefs);
    // With stdin at /dev/null crashmail cannot wait for a key, and the inner limit of 60 runs out
    // before the 90 given to run_shell.
    RunResult toss = run_shell("timeout 60 crashmail SETTINGS " + work + "/a.prefs TOSS SCAN </dev/null", work, 90);
    *report = toss.out + read_file(work + "/cm.log");
    // The name is net and node in hex: 5020 is 139c and node 2 is 0002. The caller checks the
    // size, which also catches a toss that wrote nothing.
    return read_file(outbound + "/139c0002.out");
}

TEST(CrashmailPackets, PacketsCrashmailWrotePassThePacketTestAndJoin) {
    if (!have_program("crashmail")) GTEST_SKIP() << "crashmail not installed (tests/run-all.sh installs it)";
    TempDir t;
    const std::string src = t / "tosser", dst = t / "outb";
    make_dir(src);
    make_dir(dst);
    std::string report;
    const std::string old_packet = crashmail_netmail(t / "cm1", dst, "old", 3, &report);
    // A packet header takes 58 bytes and the end marker 2, so 60 is the smallest whole packet; the
    // substr calls below rely on that length.
    ASSERT_GE(old_packet.size(), 60u) << report;
    const std::string new_packet = crashmail_netmail(t / "cm2", src, "new", 4, &report);
    ASSERT_GE(new_packet.size(), 60u) << report;
    // What a real tosser's packet holds: type 2 at 18, a 2+ capability word.
    EXPECT_EQ(new_packet[18], 2);
    EXPECT_EQ(new_packet[19], 0);
    EXPECT_EQ(new_packet.substr(new_packet.size() - 2), std::string(2, '\0'));

    write_file(t / "tarnwick.cfg", "LOG " + t / "tw.log" + "\nNOWAIT\nCOPY 2 " + src + " " + dst + "\n");
    RunResult run = run_tarnwick({t / "tarnwick.cfg"}, t.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(list_dir(src).empty()) << read_file(t / "tw.log");
    const std::string joined = read_file(dst + "/139c0002.out");
    // The join drops the old packet's end marker and the new one's 58-byte header, so one header
    // and one end marker remain around all the messages.
    EXPECT_EQ(joined, old_packet.substr(0, old_packet.size() - 2) + new_packet.substr(58));
    EXPECT_EQ(read_file(t / "tw.log").find("Bad packet"), std::string::npos) << read_file(t / "tw.log");
    int tossed = crashmail_read_count(joined, &report);
    // 3 old and 4 new messages.
    EXPECT_EQ(tossed, 7) << report;
}

}  // namespace
