// The flow-file merge: the destination's lines kept byte for byte, each source
// line added unless it names a file already listed, and bundles lying in the
// source outbound moved into the destination under today's name.
#include "outbound/flow_merge.h"

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "bundles/bundle_place.h"
#include "outbound/flavour.h"
#include "outbound/merge_text.h"
#include "run/dos.h"
#include "run/log.h"
#include "run/settings.h"

namespace {

constexpr std::size_t HOST_PATH_SIZE = 4096;

// The file a line names for the presence test: one leading "#" or "^" (how
// binkd treats the file after sending it) does not make it another file.
std::string_view named_file(std::string_view line) {
    if (!line.empty() && (line[0] == '#' || line[0] == '^')) line.remove_prefix(1);
    return line;
}

// binkd marks a sent line by overwriting its first character with "~"; such a
// line lists nothing any more.
bool marked_sent(std::string_view line) {
    return !line.empty() && line[0] == '~';
}

// The merged text's tail and the files it already names.
struct Merge {
    bool open_end = false;  // the destination's last line has no line end
    std::unordered_set<std::string> listed;
    std::string added;

    void note(std::string_view line) {
        if (!marked_sent(line)) listed.emplace(named_file(line));
    }

    void add(std::string_view line) {
        if (!marked_sent(line) && !listed.emplace(named_file(line)).second) return;
        if (added.empty() && open_end) added += '\n';
        added.append(line);
        added += '\n';
    }
};

// The host folder of a path (through its last "/"), or "" when it cannot be
// mapped.
std::string host_folder(const std::string& path) {
    char host[HOST_PATH_SIZE];
    if (!dos_host_path(path.c_str(), host, sizeof host)) return std::string();
    std::string h = host;
    return h.substr(0, h.rfind('/') + 1);
}

// Whether the name part of a path has a dot: a name without one cannot take
// today's bundle name, so its line is an ordinary line.
bool has_extension(const std::string& path) {
    std::size_t sep = path.find_last_of("/\\");
    return path.find('.', sep == std::string::npos ? 0 : sep + 1) != std::string::npos;
}

}  // namespace

int merge_flow_file(const char* dest_dir, const char* file_name, const char* source_dir) {
    if (open_destination(file_name, dest_dir) < 0) {
        log_message(LOG_ERROR, "Unable to open %s", dest_path);
        undo_changes();
        return 0;
    }
    std::string dest_text;
    std::string source_text;
    if (!read_texts(dest_text, source_text)) return fail_destination();
    if (source_text.empty()) return commit_destination() ? 1 : 0;

    Merge merge;
    merge.open_end = ends_open(dest_text);
    for (std::string_view line : split_lines(dest_text)) merge.note(line);

    char source_host[HOST_PATH_SIZE];
    bool source_known = dos_host_path(source_dir, source_host, sizeof source_host);
    std::string source_folder = source_known ? source_host : "";
    if (source_known && source_folder.back() != '/') source_folder += '/';

    std::set<std::string> placed;          // host paths of source bundles moved
    std::vector<std::string> moved_bundles;  // deleted once the merge is committed
    for (std::string_view line : split_lines(source_text)) {
        if (line[0] == '#' && line.size() > 1 && source_known) {
            std::string bundle(line.substr(1));
            char bundle_host[HOST_PATH_SIZE];
            if (has_extension(bundle) && dos_host_path(bundle.c_str(), bundle_host, sizeof bundle_host) &&
                host_folder(bundle) == source_folder) {
                // A bundle listed twice is moved once: it stays in the source
                // until the commit, and a second placement would copy it again.
                if (!placed.insert(bundle_host).second) continue;
                char placed_path[PATH_SIZE] = {};
                if (place_bundle(dest_dir, bundle.c_str(), placed_path) != 0) {
                    char placed_host[HOST_PATH_SIZE];
                    if (!dos_host_path(placed_path, placed_host, sizeof placed_host)) {
                        log_message(LOG_ERROR, "Unable to open %s", placed_path);
                        return fail_destination();
                    }
                    moved_bundles.emplace_back(bundle_host);
                    merge.add(std::string("#") + placed_host);
                    continue;
                }
                // Not placed: a bundle that is gone is dropped; one still lying
                // in the source is sent from there, so its line stays.
                DosStat st;
                if (dos_stat(bundle_host, &st) != 0 && dos_errno() == DOS_ENOENT) continue;
            }
        }
        merge.add(line);
    }

    if (!merge.added.empty() &&
        write_at(dest_path, dest_handle, static_cast<int32_t>(dest_text.size()), merge.added) != 0) {
        return fail_destination();
    }
    if (!commit_destination()) return 0;
    for (const std::string& bundle : moved_bundles) {
        if (dos_delete(bundle.c_str()) != 0) log_message(LOG_ERROR, "Unable to delete %s", bundle.c_str());
    }
    return -1;
}
