// ZIP merge: both archives' directories read from their end records, both
// walked member by member, the input's members and the joined directory
// written over the output's old directory, one new end record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bundles/archive_job.h"
#include "bundles/bundle_format.h"
#include "store/le.h"

namespace {

// Local file header: signature, ..., flags, ..., packed size, name and extra
// lengths; the name, the extra field and the data follow.
constexpr uint32_t ZIP_LFH_SIG = 0x04034B50;
constexpr int ZIP_LFH_LEN = 30;
constexpr int ZIP_LFH_FLAGS = 6;
constexpr int ZIP_LFH_PACKED = 18;
constexpr int ZIP_LFH_NAME_LEN = 26;
constexpr int ZIP_LFH_EXTRA_LEN = 28;
constexpr uint16_t ZIP_FLAG_DESCRIPTOR = 0x0008;  // sizes in a descriptor behind the data

// Data descriptor: CRC and both sizes, with an optional signature before them.
constexpr uint32_t ZIP_DESC_SIG = 0x08074B50;
constexpr int ZIP_DESC_LEN = 12;

// Central directory entry.
constexpr uint32_t ZIP_CDH_SIG = 0x02014B50;
constexpr int ZIP_CDH_LEN = 46;
constexpr int ZIP_CDH_PACKED = 20;
constexpr int ZIP_CDH_NAME_LEN = 28;
constexpr int ZIP_CDH_EXTRA_LEN = 30;
constexpr int ZIP_CDH_COMMENT_LEN = 32;
constexpr int ZIP_CDH_OFFSET = 42;

// End record.
constexpr uint32_t ZIP_END_SIG = 0x06054B50;
constexpr int ZIP_END_LEN = 22;
constexpr int ZIP_END_DISK_COUNT = 8;
constexpr int ZIP_END_TOTAL_COUNT = 10;
constexpr int ZIP_END_DIR_SIZE = 12;
constexpr int ZIP_END_DIR_OFFSET = 16;
constexpr int ZIP_END_COMMENT_LEN = 20;

// The end record lies in the last ZIP_END_LEN + ZIP_COMMENT_MAX bytes.
constexpr int32_t ZIP_COMMENT_MAX = 0xFFFF;
// A ZIP64 archive: the end record's fields at their most, and its own
// locator just in front of the end record.
constexpr uint32_t ZIP64_LOCATOR_SIG = 0x07064B50;
constexpr int ZIP64_LOCATOR_LEN = 20;
constexpr uint16_t ZIP_COUNT_MAX = 0xFFFF;
constexpr uint32_t ZIP_SIZE_MAX = 0xFFFFFFFFu;

const char ZIP_OUT_POSITION[] = "Error postitioning output ZIP file";
const FormatLines ZIP_LINES = format_lines("ZIP");
const char ZIP_OUT_ZIP64[] = "ZIP64 output ZIP file not supported";
const char ZIP_IN_ZIP64[] = "ZIP64 input ZIP file not supported";
const char ZIP_JOINED_ZIP64[] = "Joined ZIP file would need ZIP64, not merged";

// The messages of one side of the merge.
struct Side {
    const char* bad;    // a record that is not what it must be
    const char* cut;    // a member that runs past where it may, or a failed read
    const char* zip64;  // an archive in the ZIP64 form, which is not merged
};
const Side OUTPUT_SIDE{ZIP_LINES.out_bad.c_str(), ZIP_OUT_POSITION, ZIP_OUT_ZIP64};
const Side INPUT_SIDE{ZIP_LINES.in_bad.c_str(), ZIP_LINES.in_end.c_str(), ZIP_IN_ZIP64};

struct ZipEntry {
    int32_t offset;  // of its local header
    int32_t packed;
    int32_t dir_at;  // of its directory entry, in the archive's tail
};

struct ZipArchive {
    int32_t dir_offset = 0;               // where the first directory entry starts
    int32_t dir_size = 0;
    std::vector<unsigned char> tail;      // from dir_offset to the end of the file
    int32_t end_at = 0;                   // the end record's place in tail
    std::vector<ZipEntry> entries;        // sorted by offset
};

// Finds the end record in the last bytes of the file and reads the directory
// in front of it, whatever its size (memory goes with the directory). The
// end record taken is the last one whose directory ends right where it
// begins. nullptr, or the message of the failure.
const char* read_directory(const DosFile& file, int32_t len, const Side& side, ZipArchive* zip) {
    if (len < ZIP_END_LEN) return side.bad;
    int32_t window = len < ZIP_END_LEN + ZIP_COMMENT_MAX ? len : ZIP_END_LEN + ZIP_COMMENT_MAX;
    int32_t base = len - window;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(window));
    if (read_at(file, base, bytes.data(), window) != window) return side.cut;
    int32_t end_pos = -1;
    for (int32_t at = window - ZIP_END_LEN; at >= 0; --at) {
        const unsigned char* end = bytes.data() + at;
        if (le32(end) != ZIP_END_SIG) continue;
        int64_t here = static_cast<int64_t>(base) + at;
        bool zip64 = le16(end + ZIP_END_DISK_COUNT) == ZIP_COUNT_MAX || le16(end + ZIP_END_TOTAL_COUNT) == ZIP_COUNT_MAX ||
                     le32(end + ZIP_END_DIR_SIZE) == ZIP_SIZE_MAX || le32(end + ZIP_END_DIR_OFFSET) == ZIP_SIZE_MAX ||
                     (at >= ZIP64_LOCATOR_LEN && le32(end - ZIP64_LOCATOR_LEN) == ZIP64_LOCATOR_SIG);
        if (zip64) return side.zip64;
        uint64_t dir_offset = le32(end + ZIP_END_DIR_OFFSET);
        uint64_t dir_size = le32(end + ZIP_END_DIR_SIZE);
        if (dir_offset + dir_size != static_cast<uint64_t>(here)) continue;
        zip->dir_offset = static_cast<int32_t>(dir_offset);
        zip->dir_size = static_cast<int32_t>(dir_size);
        end_pos = static_cast<int32_t>(here);
        break;
    }
    if (end_pos < 0) return side.bad;
    // The directory, its end record and what follows: read whole.
    int32_t tail = len - zip->dir_offset;
    zip->tail.assign(static_cast<std::size_t>(tail), 0);
    if (read_at(file, zip->dir_offset, zip->tail.data(), tail) != tail) return side.cut;
    zip->end_at = zip->dir_size;

    zip->entries.clear();
    const unsigned char* dir = zip->tail.data();
    int32_t at = 0;
    while (at < zip->dir_size) {
        if (zip->dir_size - at < ZIP_CDH_LEN || le32(dir + at) != ZIP_CDH_SIG) return side.bad;
        const unsigned char* e = dir + at;
        int32_t length = ZIP_CDH_LEN + le16(e + ZIP_CDH_NAME_LEN) + le16(e + ZIP_CDH_EXTRA_LEN) +
                         le16(e + ZIP_CDH_COMMENT_LEN);
        uint32_t offset = le32(e + ZIP_CDH_OFFSET);
        uint32_t packed = le32(e + ZIP_CDH_PACKED);
        if (length > zip->dir_size - at || offset >= static_cast<uint32_t>(zip->dir_offset) ||
            packed > static_cast<uint32_t>(INT32_MAX)) {
            return side.bad;
        }
        zip->entries.push_back(ZipEntry{static_cast<int32_t>(offset), static_cast<int32_t>(packed), at});
        at += length;
    }
    // Counts that disagree with the directory would pass on into the joined
    // end record.
    const unsigned char* end = zip->tail.data() + zip->end_at;
    if (le16(end + ZIP_END_DISK_COUNT) != zip->entries.size() || le16(end + ZIP_END_TOTAL_COUNT) != zip->entries.size()) {
        return side.bad;
    }
    std::sort(zip->entries.begin(), zip->entries.end(),
              [](const ZipEntry& a, const ZipEntry& b) { return a.offset < b.offset; });
    return nullptr;
}

// Walks the members from the file's start: they must lead exactly to the
// directory. A member with a data descriptor takes its packed size from its
// directory entry. nullptr, or the message of the failure.
const char* walk_members(const DosFile& file, const Side& side, const ZipArchive& zip) {
    int32_t pos = 0;
    while (pos < zip.dir_offset) {
        unsigned char h[ZIP_LFH_LEN];
        if (read_at(file, pos, h, ZIP_LFH_LEN) != ZIP_LFH_LEN) return side.cut;
        if (le32(h) != ZIP_LFH_SIG) return side.bad;
        int64_t packed = le32(h + ZIP_LFH_PACKED);
        int64_t descriptor = 0;
        if ((le16(h + ZIP_LFH_FLAGS) & ZIP_FLAG_DESCRIPTOR) != 0) {
            auto it = std::lower_bound(zip.entries.begin(), zip.entries.end(), pos,
                                       [](const ZipEntry& e, int32_t p) { return e.offset < p; });
            if (it == zip.entries.end() || it->offset != pos) return side.bad;
            packed = it->packed;
            descriptor = ZIP_DESC_LEN;
        }
        int64_t next = static_cast<int64_t>(pos) + ZIP_LFH_LEN + le16(h + ZIP_LFH_NAME_LEN) +
                       le16(h + ZIP_LFH_EXTRA_LEN) + packed;
        if (descriptor != 0) {
            unsigned char sig[4];
            if (next + 4 > zip.dir_offset) return side.cut;
            if (read_at(file, static_cast<int32_t>(next), sig, 4) != 4) return side.cut;
            if (le32(sig) == ZIP_DESC_SIG) descriptor += 4;
        }
        next += descriptor;
        if (next > zip.dir_offset) return side.cut;
        pos = static_cast<int32_t>(next);
    }
    return nullptr;
}

// A member's name, as its directory entry has it.
struct ZipName {
    unsigned char* at;
    int32_t len;
};
ZipName entry_name(ZipArchive& zip, const ZipEntry& e) {
    unsigned char* d = zip.tail.data() + e.dir_at;
    return ZipName{d + ZIP_CDH_LEN, le16(d + ZIP_CDH_NAME_LEN)};
}

// Whether the local header at offset holds the name too; nullptr when it
// was read, else the message of the failed read.
const char* local_name_agrees(const DosFile& file, int32_t offset, const ZipName& name, bool* agrees) {
    unsigned char h[ZIP_LFH_LEN];
    if (read_at(file, offset, h, ZIP_LFH_LEN) != ZIP_LFH_LEN) return INPUT_SIDE.cut;
    *agrees = false;
    if (le16(h + ZIP_LFH_NAME_LEN) != name.len) return nullptr;
    std::vector<unsigned char> local(static_cast<std::size_t>(name.len));
    if (read_at(file, offset + ZIP_LFH_LEN, local.data(), name.len) != name.len) return INPUT_SIDE.cut;
    *agrees = std::memcmp(local.data(), name.at, local.size()) == 0;
    return nullptr;
}

// A member of the input going in under a free name: where its local
// header's name lies, and the name.
struct ZipRename {
    int32_t name_pos;
    std::string name;
};

// Takes the output's member names, then the input's in the order of their
// data, giving each taken one a free name in the input's directory (its
// local header is written so by copy_members). False when a name is taken
// and cannot change (left in taken) or a name cannot be read (taken ""), or
// a read failed (its message in failed).
bool take_names(ArchiveJob& job, ZipArchive& out_zip, ZipArchive& in_zip, std::vector<ZipRename>* renames,
                std::string* taken, const char** failed) {
    for (const ZipEntry& e : out_zip.entries) {
        ZipName n = entry_name(out_zip, e);
        if (n.len == 0) return false;
        (void)job.names.add(n.at, n.len);
    }
    for (const ZipEntry& e : in_zip.entries) {
        ZipName n = entry_name(in_zip, e);
        if (n.len == 0) return false;
        if (job.names.add(n.at, n.len)) continue;
        std::string free = job.names.free_name(n.at, n.len);
        if (free.empty()) {
            taken->assign(reinterpret_cast<const char*>(n.at), static_cast<std::size_t>(n.len));
            return false;
        }
        bool agrees = false;
        *failed = local_name_agrees(job.in, e.offset, n, &agrees);
        if (!agrees) return false;
        job.renamed.emplace_back(std::string(reinterpret_cast<const char*>(n.at), static_cast<std::size_t>(n.len)), free);
        std::memcpy(n.at, free.data(), free.size());
        (void)job.names.add(n.at, n.len);
        renames->push_back(ZipRename{e.offset + ZIP_LFH_LEN, free});
    }
    return true;
}

// Copies the input's members (the first n bytes) to out_pos, the names of
// renames (in the order of their places) written over the old ones.
const char* copy_members(ArchiveJob& job, int32_t n, const std::vector<ZipRename>& renames) {
    for (const ZipRename& r : renames) {
        // Two directory entries of one local header.
        if (r.name_pos < job.in_pos) return INPUT_SIDE.bad;
        if (const char* err = job_copy(job, r.name_pos - job.in_pos)) return err;
        const auto* name = reinterpret_cast<const unsigned char*>(r.name.data());
        if (!job_write(job, name, static_cast<int32_t>(r.name.size()))) return job.write_error;
        job.in_pos += static_cast<int32_t>(r.name.size());
    }
    return job_copy(job, n - job.in_pos);
}

bool zip_signature(const unsigned char* head, int n) {
    return n >= 4 && le32(head) == ZIP_LFH_SIG;
}

Outcome merge_zip(FileJob& file_job, DosFile output, DosFile input, const std::string& out_path, bool* name_taken) {
    ArchiveJob job(file_job, std::move(output), std::move(input), out_path, ZIP_LINES);
    job.name_taken = name_taken;
    DosResult<int32_t> out_len = dos_length(job.out);
    if (!out_len.ok()) return job_fail(job, ZIP_OUT_POSITION);
    DosResult<int32_t> in_len = dos_length(job.in);
    if (!in_len.ok()) return job_fail(job, job.in_end);

    ZipArchive out_zip;
    ZipArchive in_zip;
    if (const char* err = read_directory(job.out, out_len.value(), OUTPUT_SIDE, &out_zip)) return job_fail(job, err);
    if (const char* err = walk_members(job.out, OUTPUT_SIDE, out_zip)) return job_fail(job, err);
    if (const char* err = read_directory(job.in, in_len.value(), INPUT_SIDE, &in_zip)) return job_fail(job, err);
    if (const char* err = walk_members(job.in, INPUT_SIDE, in_zip)) return job_fail(job, err);
    std::vector<ZipRename> renames;
    std::string taken;
    const char* failed = nullptr;
    if (!take_names(job, out_zip, in_zip, &renames, &taken, &failed)) {
        return failed != nullptr ? job_fail(job, failed) : job_give_way(job, taken);
    }

    // The joined directory: the output's entries as they are, the input's
    // with their offsets moved behind the output's members; then the end
    // record, counts added, without comment.
    int32_t old_dir = out_zip.dir_offset;
    int64_t new_dir = static_cast<int64_t>(old_dir) + in_zip.dir_offset;
    int64_t dir_size = static_cast<int64_t>(out_zip.dir_size) + in_zip.dir_size;
    if (new_dir + dir_size + ZIP_END_LEN > INT32_MAX) return job_fail(job, job.write_error);
    std::vector<unsigned char> joined(out_zip.tail.begin(), out_zip.tail.begin() + out_zip.dir_size);
    joined.insert(joined.end(), in_zip.tail.begin(), in_zip.tail.begin() + in_zip.dir_size);
    for (int32_t at = out_zip.dir_size; at < static_cast<int32_t>(joined.size());) {
        unsigned char* e = joined.data() + at;
        put_le32(e + ZIP_CDH_OFFSET, le32(e + ZIP_CDH_OFFSET) + static_cast<uint32_t>(old_dir));
        at += ZIP_CDH_LEN + le16(e + ZIP_CDH_NAME_LEN) + le16(e + ZIP_CDH_EXTRA_LEN) + le16(e + ZIP_CDH_COMMENT_LEN);
    }
    unsigned char end[ZIP_END_LEN];
    std::memcpy(end, out_zip.tail.data() + out_zip.end_at, ZIP_END_LEN);
    const unsigned char* in_end = in_zip.tail.data() + in_zip.end_at;
    for (int field : {ZIP_END_DISK_COUNT, ZIP_END_TOTAL_COUNT}) {
        // A count past the 16-bit field would need the ZIP64 form.
        unsigned count = static_cast<unsigned>(le16(end + field)) + le16(in_end + field);
        if (count >= ZIP_COUNT_MAX) return job_fail(job, ZIP_JOINED_ZIP64);
        put_le16(end + field, static_cast<uint16_t>(count));
    }
    put_le32(end + ZIP_END_DIR_SIZE, static_cast<uint32_t>(dir_size));
    put_le32(end + ZIP_END_DIR_OFFSET, static_cast<uint32_t>(new_dir));
    put_le16(end + ZIP_END_COMMENT_LEN, 0);
    joined.insert(joined.end(), end, end + ZIP_END_LEN);

    if (!job_keep(job, old_dir)) return job_fail(job, nullptr);
    if (const char* err = copy_members(job, in_zip.dir_offset, renames)) return job_fail(job, err);
    if (!job_write(job, joined.data(), static_cast<int32_t>(joined.size()))) return job_fail(job, job.write_error);
    return job_finish(job);
}

}  // namespace

const BundleKind ZIP_BUNDLE = {BundleFormat::Zip, "Zip", zip_signature, merge_zip};
