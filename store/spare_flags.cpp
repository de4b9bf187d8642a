// The spares of a run's busy flags.
#include "store/spare_flags.h"

#include <algorithm>

namespace {

// The name goes while the lock is still held, and only while it is still
// this file's (nothing else renames or removes a living run's temporary: its
// lock keeps every run's removal of an ended run's away).
void delete_spare(const std::string& path, DosFile& file) {
    DosResult<DosStat> held = dos_file_stat(file);
    if (!held.ok() || held.value().links > 0) (void)dos_delete(path);
    (void)file.close();
}

}  // namespace

bool SpareFlags::holds(const std::string& path) const {
    return std::any_of(spares_.begin(), spares_.end(), [&path](const Spare& s) { return s.path == path; });
}

void SpareFlags::add(const std::string& path, DosFile file) {
    spares_.push_back(Spare{path, std::move(file)});
}

DosFile SpareFlags::take(const std::string& path) {
    auto it = std::find_if(spares_.begin(), spares_.end(), [&path](const Spare& s) { return s.path == path; });
    if (it == spares_.end()) return DosFile();
    DosFile file = std::move(it->file);
    spares_.erase(it);
    return file;
}

void SpareFlags::drop(const std::string& path) {
    auto it = std::find_if(spares_.begin(), spares_.end(), [&path](const Spare& s) { return s.path == path; });
    if (it == spares_.end()) return;
    delete_spare(it->path, it->file);
    spares_.erase(it);
}

void SpareFlags::release() {
    for (Spare& s : spares_) delete_spare(s.path, s.file);
    spares_.clear();
}
