// A tosser's outbound merged by tarnwick into the outbound binkd sends from,
// then one binkd session from node A to node B on loopback: B must get every
// message exactly once, every attached file, every bundle intact and the
// request, and binkd must never meet a listed file that is missing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "support/binkd_nodes.h"
#include "support/mail_check.h"
#include "support/packets.h"
#include "support/test_support.h"

namespace {

using namespace peers;

const char* const DAY_CODES_LOWER[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

std::string day_after(const std::string& code) {
    for (int i = 0; i < 7; ++i) {
        if (code == DAY_CODES_LOWER[i]) return DAY_CODES_LOWER[(i + 1) % 7];
    }
    return "su";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string missing_peers() {
    for (const char* p : {"binkd", "timeout"}) {
        if (!have_program(p)) return p;
    }
    for (ArcFormat f : {ArcFormat::Arc, ArcFormat::Arj, ArcFormat::Lzh, ArcFormat::Zip}) {
        if (!have_archiver(f)) return std::string("the archivers of ") + format_name(f);
    }
    return "";
}

TEST(BinkdDelivery, EverythingTarnwickMergedReachesNodeBOnce) {
    std::string missing = missing_peers();
    if (!missing.empty()) GTEST_SKIP() << missing << " not installed (tests/run-all.sh installs it)";

    TempDir t;
    BinkdPair pair(t.path());
    const std::string src = t / "src", files = t / "files", stage = t / "stage";
    make_dir(src);
    make_dir(files);
    const std::string nb = node_base(2);  // node B's outbound name
    const std::string today = today_code_lower();
    const std::string other_day = day_after(today);
    MailWriter mail("dlv", 0x00d10000);
    std::map<std::string, std::string> attaches;  // name -> content, as B must receive them
    auto attach = [&](const std::string& name) {
        std::string content = "attached file " + name + "\n";
        write_file(files + "/" + name, content);
        attaches[name] = content;
        return files + "/" + name;
    };

    // A's outbound already holds mail for B: a packet, a bundle of another
    // day listed with "#", attaches and a request.
    write_file(pair.a.outb + "/" + nb + ".out", mail.packet(2));
    const std::string old_bundle = nb + "." + other_day + "0";
    ASSERT_TRUE(mail.bundle(ArcFormat::Zip, pair.a.outb + "/" + old_bundle, stage + "/0", 1, 2));
    std::string a_keep = attach("a_keep.txt"), a_del = attach("a_del.txt");
    write_file(pair.a.outb + "/" + nb + ".flo",
               a_keep + "\n^" + a_del + "\n#" + pair.a.outb + "/" + old_bundle + "\n");
    write_file(pair.a.outb + "/" + nb + ".req", "FILES\n");

    // The tosser's outbound: packets of four flavours, flow files of two with
    // plain, "^" and "#" lines, two bundles of each format listed with "#", a
    // bundle attached with "^" as crashmail does, and a request.
    write_file(src + "/" + nb + ".cut", mail.packet(3));
    write_file(src + "/" + nb + ".dut", mail.packet(1));
    write_file(src + "/" + nb + ".hut", mail.packet(2));
    write_file(src + "/" + nb + ".out", mail.packet(2));
    struct SourceBundle {
        ArcFormat format;
        const char* ext;
    };
    const SourceBundle bundles[] = {{ArcFormat::Arc, "su1"}, {ArcFormat::Arc, "mo2"}, {ArcFormat::Arj, "tu3"},
                                    {ArcFormat::Arj, "we4"}, {ArcFormat::Lzh, "th5"}, {ArcFormat::Lzh, "fr6"},
                                    {ArcFormat::Zip, "sa7"}, {ArcFormat::Zip, "su8"}};
    std::map<ArcFormat, std::vector<std::string>> members_by_format;
    std::string bundle_lines;
    int n = 1;
    for (const SourceBundle& b : bundles) {
        std::string path = src + "/" + nb + "." + b.ext;
        std::string log;
        ASSERT_TRUE(mail.bundle(b.format, path, stage + "/" + std::to_string(n++), 2, 2, &log)) << log;
        for (const std::string& m : mail.member_names) members_by_format[b.format].push_back(m);
        bundle_lines += "#" + path + "\n";
    }
    const std::string caret_bundle = nb + ".sa9";
    ASSERT_TRUE(mail.bundle(ArcFormat::Zip, src + "/" + caret_bundle, stage + "/c", 1, 3));
    std::string keep1 = attach("keep1.txt"), del1 = attach("del1.txt"), trunc1 = attach("trunc1.txt");
    std::string keep2 = attach("keep2.txt");
    write_file(src + "/" + nb + ".flo",
               keep1 + "\r\n^" + del1 + "\r\n#" + trunc1 + "\r\n" + bundle_lines + a_keep + "\r\n");
    write_file(src + "/" + nb + ".clo", "^" + src + "/" + caret_bundle + "\n" + keep2 + "\n");
    write_file(src + "/" + nb + ".req", "NODELIST\r\n");

    // Tarnwick merges the tosser's outbound into A's.
    const std::string cfg = t / "tarnwick.cfg", log_path = t / "tarnwick.log";
    write_file(cfg, "LOG " + log_path + "\nNOWAIT\nCOPY 2 " + src + " " + pair.a.outb + "\n");
    RunResult run = run_tarnwick({cfg}, t.path());
    const std::string log = read_file(log_path);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The second bundle of each format was appended to the first.
    for (const char* appended : {" Arc 2:5020/2", " Arj 2:5020/2", " Lzh 2:5020/2", " Zip 2:5020/2"}) {
        EXPECT_NE(log.find(appended), std::string::npos) << appended << " in\n" << log;
    }
    for (const std::string& line : text_lines(log)) {
        if (line[0] == '!') {
            EXPECT_NE(line.find("different compression"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(list_dir(src), std::vector<std::string>{caret_bundle}) << "the bundle attached with ^ stays";
    for (const std::string& name : list_dir(pair.a.outb)) {
        EXPECT_FALSE(ends_with(name, ".bsy") || name.rfind("tarnwick.", 0) == 0) << name << " left in A's outbound";
    }
    const std::string flow = read_file(pair.a.outb + "/" + nb + ".clo");
    const ArcFormat order[] = {ArcFormat::Arc, ArcFormat::Arj, ArcFormat::Lzh, ArcFormat::Zip};
    for (int digit = 0; digit < 4; ++digit) {
        std::string bundle = nb + "." + today + std::to_string(digit);
        EXPECT_NE(flow.find("#" + pair.a.outb + "/" + bundle + "\n"), std::string::npos) << bundle << " in\n" << flow;
        EXPECT_EQ(detect_format(read_file(pair.a.outb + "/" + bundle)), order[digit]) << bundle;
    }

    // A calls B once.
    ASSERT_TRUE(pair.start_b());
    ASSERT_TRUE(pair.poll_b()) << "binkd did not end in time";
    pair.stop_b();
    EXPECT_EQ(pair.sessions_ok(), 1) << pair.a_log();
    std::vector<std::string> missing_files = pair.missing_file_lines();
    EXPECT_TRUE(missing_files.empty()) << missing_files.front();

    // What B received.
    MailSeen seen;
    std::set<std::string> bundles_received;
    std::string request;
    const bool with_crashmail = have_program("crashmail");
    for (const std::string& name : list_dir(pair.b.inbound)) {
        std::string path = pair.b.inbound + "/" + name;
        if (ends_with(name, ".pkt")) {
            see_packet(path, seen, with_crashmail);
        } else if (ends_with(name, ".req")) {
            request += read_file(path);
        } else if (attaches.count(name) != 0) {
            EXPECT_EQ(read_file(path), attaches[name]) << name;
            attaches.erase(name);
        } else {
            bundles_received.insert(name);
            see_bundle(path, t / ("unpack/" + name), seen, with_crashmail);
        }
    }
    for (const std::string& p : seen.problems) ADD_FAILURE() << p;
    EXPECT_EQ(exactly_once(seen, mail.tokens), "");
    if (with_crashmail) {
        EXPECT_EQ(seen.crashmail_read, static_cast<int>(mail.tokens.size()));
    }
    for (const auto& [name, content] : attaches) ADD_FAILURE() << name << " did not arrive";
    std::set<std::string> bundles_expected{old_bundle, caret_bundle};
    for (int digit = 0; digit < 4; ++digit) bundles_expected.insert(nb + "." + today + std::to_string(digit));
    EXPECT_EQ(bundles_received, bundles_expected);
    for (int digit = 0; digit < 4; ++digit) {
        std::string bundle = pair.b.inbound + "/" + nb + "." + today + std::to_string(digit);
        std::vector<std::string> listed = list_archive(order[digit], bundle);
        std::set<std::string> got(listed.begin(), listed.end());
        const std::vector<std::string>& want = members_by_format[order[digit]];
        EXPECT_EQ(got, std::set<std::string>(want.begin(), want.end())) << format_name(order[digit]);
    }
    std::vector<std::string> requested = text_lines(request);
    EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()),
              (std::set<std::string>{"FILES", "NODELIST"}))
        << request;

    // binkd did to the attaches what their lines asked: "^" deleted, "#"
    // truncated, plain kept; the "^" bundle left the tosser's outbound.
    EXPECT_FALSE(file_exists(a_del));
    EXPECT_FALSE(file_exists(del1));
    EXPECT_EQ(file_size(trunc1), 0);
    EXPECT_TRUE(file_exists(keep1) && file_exists(keep2) && file_exists(a_keep));
    EXPECT_TRUE(list_dir(src).empty());
}

// crashmail as the tosser of node A (2:5020/1): it tosses a packet from
// 2:5020/9 and leaves, in its outbound, a netmail packet for B and a ZIP
// bundle of echomail attached with "^". Tarnwick moves the packet and the
// line, not the bundle; binkd sends the bundle from crashmail's outbound.
TEST(BinkdDelivery, WhatCrashmailTossedReachesNodeB) {
    std::string missing = missing_peers();
    if (missing.empty() && !have_program("crashmail")) missing = "crashmail";
    if (!missing.empty()) GTEST_SKIP() << missing << " not installed (tests/run-all.sh installs it)";

    TempDir t;
    BinkdPair pair(t.path());
    const std::string src = t / "tosser", cm = t / "crashmail";
    for (const char* d : {"tosser", "crashmail/inb", "crashmail/tmp", "crashmail/msg/net", "crashmail/msg/bad",
                          "crashmail/msg/echo"}) {
        make_dir(t / d);
    }
    const std::string nb = node_base(2);
    MailWriter mail("cm", 0x00c30000);
    write_file(pair.a.outb + "/" + nb + ".hut", mail.packet(2));
    const std::string attach = t / "Nodelist.Z26";  // a mixed-case name, as on a real system
    write_file(attach, "nodelist\n");
    write_file(pair.a.outb + "/" + nb + ".flo", attach + "\n");

    // What 2:5020/9 sent A: echomail of an area A exports to B, and netmail
    // that A routes to B.
    std::vector<std::string> tokens = mail.tokens;
    Packet inbound;
    inbound.orig = {2, 5020, 9};
    inbound.dest = {2, 5020, 1};
    for (int i = 0; i < 5; ++i) {
        std::string token = "cm-toss-" + std::to_string(i);
        tokens.push_back(token);
        PacketMessage m = netmail(token);
        m.orig_node = 9;
        char msgid[64];
        std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:5020/9 %08x\r", 0x7000 + i);
        if (i < 3) {
            m.dest_node = 1;
            m.to = "All";
            m.text = "AREA:TEST.ECHO\r" + std::string(msgid) + m.text +
                     "--- test\r * Origin: test (2:5020/9)\rSEEN-BY: 5020/1 9\r\x01PATH: 5020/9\r";
        } else {
            m.text = "\x01INTL 2:5020/2 2:5020/9\r" + std::string(msgid) + m.text;
        }
        inbound.messages.push_back(m);
    }
    write_file(cm + "/inb/0000000a.pkt", make_packet(inbound));
    std::string prefs = "SYSOP \"Sysop A\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" + cm +
                        "/dupes\" 200\nDUPEMODE IGNORE\nLOOPMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + cm +
                        "/inb\"\nOUTBOUND \"" + src + "\"\nTEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" + cm +
                        "/tmp\"\nPACKETDIR \"" + src + "\"\nSTATSFILE \"" + cm + "/stats\"\nWEEKDAYNAMING\n" +
                        "PACKER \"ZIP\" \"/usr/bin/zip -j %a %f\" \"/usr/bin/unzip -j %a\" \"PK\"\n"
                        "AKA 2:5020/1\nNODE 2:5020/2 \"ZIP\" \"\" AUTOADD\nNODE 2:5020/9 \"\" \"\" AUTOADD\n"
                        "ROUTE \"2:5020/2\" \"2:5020/2\" 2:5020/1\n"
                        "NETMAIL \"NETMAIL\" 2:5020/1 MSG \"" + cm + "/msg/net\"\n"
                        "AREA \"BAD\" 2:5020/1 MSG \"" + cm + "/msg/bad\"\n"
                        "AREA \"TEST.ECHO\" 2:5020/1 MSG \"" + cm + "/msg/echo\"\nEXPORT 2:5020/2 2:5020/9\n";
    write_file(cm + "/a.prefs", prefs);
    RunResult toss = run_shell("timeout 60 crashmail SETTINGS " + cm + "/a.prefs TOSS SCAN </dev/null", cm, 90);
    ASSERT_EQ(toss.exit_code, 0) << toss.out;
    std::string tossed_flow = read_file(src + "/" + nb + ".flo");
    ASSERT_EQ(tossed_flow.rfind("^" + src + "/", 0), 0u) << "crashmail attached no bundle: " << toss.out;
    ASSERT_TRUE(file_exists(src + "/" + nb + ".out")) << toss.out;
    std::string bundle_name = text_lines(tossed_flow)[0].substr(src.size() + 2);

    const std::string cfg = t / "tarnwick.cfg";
    write_file(cfg, "LOG " + t / "tarnwick.log" + "\nNOWAIT\nCOPY 2 " + src + " " + pair.a.outb + "\n");
    RunResult run = run_tarnwick({cfg}, t.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto tosser_files = [&] {
        std::vector<std::string> names = list_dir(src);
        std::erase(names, "cmindex");  // crashmail's own index of its bundles
        return names;
    };
    EXPECT_EQ(tosser_files(), std::vector<std::string>{bundle_name}) << "only crashmail's bundle stays";
    std::string flow = read_file(pair.a.outb + "/" + nb + ".flo");
    EXPECT_EQ(flow, attach + "\n" + tossed_flow) << "the lines as written, the destination's first";

    ASSERT_TRUE(pair.start_b());
    ASSERT_TRUE(pair.poll_b()) << "binkd did not end in time";
    pair.stop_b();
    EXPECT_EQ(pair.sessions_ok(), 1) << pair.a_log();
    std::vector<std::string> missing_files = pair.missing_file_lines();
    EXPECT_TRUE(missing_files.empty()) << missing_files.front();

    MailSeen seen;
    for (const std::string& name : list_dir(pair.b.inbound)) {
        std::string path = pair.b.inbound + "/" + name;
        if (ends_with(name, ".pkt")) {
            see_packet(path, seen, true);
        } else if (name == bundle_name) {
            see_bundle(path, t / "unpack", seen, true);
        } else {
            EXPECT_EQ(name, "Nodelist.Z26");
            EXPECT_EQ(read_file(path), "nodelist\n");
        }
    }
    for (const std::string& p : seen.problems) ADD_FAILURE() << p;
    EXPECT_EQ(seen.bundles, 1);
    EXPECT_EQ(exactly_once(seen, tokens), "");
    EXPECT_EQ(seen.crashmail_read, static_cast<int>(tokens.size()));
    EXPECT_TRUE(tosser_files().empty()) << "binkd deletes a bundle attached with ^ once sent";
}

// binkd marks each line it has sent with "~" in place; a session cut off
// half-way leaves such a flow file. Tarnwick merges into it without touching
// the marked line, adds an attach of the same file again (updated since), and
// the next session sends every file still to go, the updated one too.
TEST(BinkdDelivery, AFlowFileOfAnInterruptedSessionStillSendsEverything) {
    if (!have_program("binkd") || !have_program("timeout")) GTEST_SKIP() << "binkd not installed";
    TempDir t;
    BinkdPair pair(t.path(), {"limit-rate all 4k *"});  // a file of 3000 bytes takes most of a second
    const std::string src = t / "tosser", nb = node_base(2);
    make_dir(src);
    // The updated p1 differs in size: binkd does not send again a file of
    // the same name, size and time that the other side already has.
    auto content = [](int n, char fill) {
        return std::string(fill == 'a' ? 3000 : 3500, fill) + std::to_string(n) + "\n";
    };
    std::vector<std::string> paths;
    for (int i = 1; i <= 4; ++i) {
        paths.push_back(t / ("p" + std::to_string(i) + ".bin"));
        write_file(paths.back(), content(i, 'a'));
    }
    const std::string flow = pair.a.outb + "/" + nb + ".flo";
    write_file(flow, paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n");

    ASSERT_TRUE(pair.start_b());
    Background poll;
    ASSERT_TRUE(pair.start_poll_b(poll));
    ASSERT_TRUE(wait_for_text(pair.a.log, "sent: " + paths[0], 20000)) << pair.a_log();
    poll.stop(SIGTERM);
    const std::string marked = "~" + paths[0].substr(1) + "\n";
    ASSERT_EQ(read_file(flow), marked + paths[1] + "\n" + paths[2] + "\n")
        << "the session was not cut off after the first file";

    // The tosser attaches p1 again (it changed), p2 again, and a new p4.
    write_file(paths[0], content(1, 'b'));
    write_file(src + "/" + nb + ".flo", paths[0] + "\n" + paths[1] + "\n" + paths[3] + "\n");
    const std::string cfg = t / "tarnwick.cfg";
    write_file(cfg, "NOWAIT\nCOPY 2 " + src + " " + pair.a.outb + "\n");
    RunResult run = run_tarnwick({cfg}, t.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(flow), marked + paths[1] + "\n" + paths[2] + "\n" + paths[0] + "\n" + paths[3] + "\n");

    ASSERT_TRUE(pair.poll_b());
    pair.stop_b();
    EXPECT_GE(pair.sessions_ok(), 1) << pair.a_log();
    std::vector<std::string> missing_files = pair.missing_file_lines();
    EXPECT_TRUE(missing_files.empty()) << missing_files.front();
    EXPECT_FALSE(file_exists(flow)) << read_file(flow);
    // B keeps the first p1 and stores the second beside it as p1.bin.1.
    const std::map<std::string, std::string> want{{"p1.bin", content(1, 'a')},
                                                  {"p1.bin.1", content(1, 'b')},
                                                  {"p2.bin", content(2, 'a')},
                                                  {"p3.bin", content(3, 'a')},
                                                  {"p4.bin", content(4, 'a')}};
    EXPECT_EQ(list_dir(pair.b.inbound), (std::vector<std::string>{"p1.bin", "p1.bin.1", "p2.bin", "p3.bin", "p4.bin"}));
    for (const auto& [name, bytes] : want) {
        EXPECT_TRUE(read_file(pair.b.inbound + "/" + name) == bytes) << name << " arrived damaged";
    }
}

}  // namespace
