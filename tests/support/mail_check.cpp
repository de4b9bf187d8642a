// Bundles for fixtures, and the account of messages that arrived.
#include "support/mail_check.h"

#include <cstdio>
#include <set>

namespace peers {

namespace {

// see_packet() takes this off a subject to get the token back, so it must match the words
// netmail() writes, the space included. If the two differed, tokens would be counted under their
// whole subjects and exactly_once() would report each one as lost and its subject as unexpected.
constexpr const char* SUBJECT_TAG = "Test ";  // netmail() puts the tag behind it
// Must equal the size of the header make_packet() writes, since more_messages() cuts off exactly
// this many bytes.
constexpr std::size_t PACKET_HEADER = 58;

// Takes the extension in all lower or all upper case only: "0000001f.pkt" and "A.PKT" pass,
// "a.Pkt" and a bare ".pkt" do not.
bool is_packet_name(const std::string& name) {
    return name.size() > 4 && (name.compare(name.size() - 4, 4, ".pkt") == 0 ||
                               name.compare(name.size() - 4, 4, ".PKT") == 0);
}

}  // namespace

// The members go to the archiver in the map's key order, not in the order the caller added them.
// The time is set after the write, as writing would change it again.
bool make_bundle(ArcFormat f, const std::string& archive, const std::string& stage,
                 const std::map<std::string, std::string>& members, std::string* log) {
    make_dir(stage);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : members) {
        write_file(stage + "/" + name, bytes);
        set_fixed_time(stage + "/" + name);
        names.push_back(name);
    }
    return make_archive(f, archive, stage, names, log);
}

MailWriter::MailWriter(const std::string& prefix, unsigned member_base)
    : prefix_(prefix), next_member_(member_base) {}

// The number runs on over the writer's life: with prefix "A", a call for two messages gives A-0
// and A-1, and the next call starts at A-2. A token is recorded here, before its packet reaches a
// disk or an archive.
std::vector<PacketMessage> MailWriter::next_messages(int n) {
    std::vector<PacketMessage> msgs;
    for (int i = 0; i < n; ++i) {
        std::string token = prefix_ + "-" + std::to_string(next_token_++);
        tokens.push_back(token);
        msgs.push_back(netmail(token));
    }
    return msgs;
}

std::string MailWriter::packet(int n) {
    Packet p;
    p.dest = {2, 5020, 2};
    p.messages = next_messages(n);
    return make_packet(p);
}

// What is left behind the header is the messages and the two zero bytes of the end marker. The
// caller writes this over the last two bytes of the old packet; simply appended, it would lie
// behind an end marker and read_packet() would refuse the file.
std::string MailWriter::more_messages(int n) {
    return packet(n).substr(PACKET_HEADER);
}

bool MailWriter::bundle(ArcFormat f, const std::string& archive, const std::string& stage, int members, int per,
                        std::string* log) {
    std::map<std::string, std::string> files;
    member_names.clear();
    for (int i = 0; i < members; ++i) {
        char name[16];
        // Eight hex digits and ".pkt" make 12 characters and a zero, which fit in 16. From 0x1f
        // the names are 0000001f.pkt, then 00000020.pkt; at a fixed width they sort as they count,
        // so member_names agrees with the map's order until the counter wraps.
        std::snprintf(name, sizeof name, "%08x.pkt", next_member_++);
        files[name] = packet(per);
        member_names.push_back(name);
    }
    return make_bundle(f, archive, stage, files, log);
}

void see_packet(const std::string& path, MailSeen& seen, bool with_crashmail) {
    std::string bytes = read_file(path);
    Packet p;
    std::string error;
    // Counted before the read, so a broken packet is in the total too, though none of its tokens
    // are.
    ++seen.packets;
    if (!read_packet(bytes, &p, &error)) {
        seen.problems.push_back(path + ": " + error);
        return;
    }
    for (const PacketMessage& m : p.messages) {
        std::string tag = SUBJECT_TAG;
        // A subject without the tag is counted whole, so foreign mail shows up as unexpected
        // instead of vanishing.
        ++seen.tokens[m.subject.rfind(tag, 0) == 0 ? m.subject.substr(tag.size()) : m.subject];
    }
    if (with_crashmail) {
        std::string report;
        int n = crashmail_read_count(bytes, &report);
        // The -2 for a crashmail that is not installed matches neither branch: it is no problem
        // and adds nothing to the count.
        if (n == -1) {
            seen.problems.push_back(path + ": crashmail refused the packet: " + report);
        } else if (n >= 0) {
            seen.crashmail_read += n;
        }
    }
}

void see_bundle(const std::string& path, const std::string& unpack_dir, MailSeen& seen, bool with_crashmail) {
    ++seen.bundles;
    ArcFormat f = detect_format(read_file(path).substr(0, 30));
    std::string log;
    if (f == ArcFormat::None) {
        seen.problems.push_back(path + ": not an archive of the four formats");
        return;
    }
    // A bundle that fails here is not unpacked, so its messages also turn up as lost in
    // exactly_once().
    if (!test_archive(f, path, &log)) {
        seen.problems.push_back(path + ": " + format_name(f) + " tester failed: " + log);
        return;
    }
    std::vector<std::string> listed = list_archive(f, path);
    std::set<std::string> distinct(listed.begin(), listed.end());
    // Members of one name would land on the same file when unpacked and hide each other, so the
    // listing is compared before that. The check goes on afterwards to collect further problems.
    if (distinct.size() != listed.size()) seen.problems.push_back(path + ": a member name occurs twice");
    if (!unpack_archive(f, path, unpack_dir, &log)) {
        seen.problems.push_back(path + ": unpacking failed: " + log);
        return;
    }
    // Everything in unpack_dir is taken for a member, so each bundle needs an empty folder: files
    // of an earlier one would have their tokens counted again.
    std::vector<std::string> files = list_dir(unpack_dir);
    if (files.size() != listed.size()) {
        seen.problems.push_back(path + ": " + std::to_string(listed.size()) + " members listed, " +
                                std::to_string(files.size()) + " unpacked");
    }
    for (const std::string& name : files) {
        ++seen.members;
        if (is_packet_name(name)) {
            see_packet(unpack_dir + "/" + name, seen, with_crashmail);
        } else {
            seen.problems.push_back(path + ": member " + name + " is not a packet");
        }
    }
}

// Works on tokens alone; seen.problems is for the caller to check. With A-0 and A-1 expected, and
// A-0 seen twice and B-0 once, it returns "1 lost: A-1", "1 more than once: A-0x2" and "1
// unexpected: B-0", a line each. A token given twice in expected still has to be seen just once.
std::string exactly_once(const MailSeen& seen, const std::vector<std::string>& expected) {
    std::set<std::string> want(expected.begin(), expected.end());
    std::string lost, doubled, unexpected;
    int n_lost = 0, n_doubled = 0, n_unexpected = 0;
    for (const std::string& t : want) {
        auto it = seen.tokens.find(t);
        if (it == seen.tokens.end()) {
            // The count goes on past ten while the list of names stops there, which keeps a
            // failure message readable.
            if (++n_lost <= 10) lost += " " + t;
        } else if (it->second > 1) {
            if (++n_doubled <= 10) doubled += " " + t + "x" + std::to_string(it->second);
        }
    }
    for (const auto& [t, n] : seen.tokens) {
        if (want.count(t) == 0 && ++n_unexpected <= 10) unexpected += " " + t;
    }
    std::string out;
    if (n_lost > 0) out += std::to_string(n_lost) + " lost:" + lost + "\n";
    if (n_doubled > 0) out += std::to_string(n_doubled) + " more than once:" + doubled + "\n";
    if (n_unexpected > 0) out += std::to_string(n_unexpected) + " unexpected:" + unexpected + "\n";
    return out;
}

}  // namespace peers
