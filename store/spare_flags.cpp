// The spares of a scan's busy flags.
#include "store/spare_flags.h"

#include <algorithm>

namespace {

// The name goes while the lock is still held, and only while it is still
// this file's: nothing else renames a living run's flag or temporary, and
// the file's link count tells whether someone removed it.
void delete_spare(const std::string& named, DosFile& file) {
    DosResult<DosStat> held = dos_file_stat(file);
    if (!held.ok() || held.value().links > 0) (void)dos_delete(named);
    (void)file.close();
}

}  // namespace

std::vector<SpareFlags::Spare>::iterator SpareFlags::find(const std::string& temp) {
    return std::find_if(spares_.begin(), spares_.end(), [&temp](const Spare& s) { return s.temp == temp; });
}

const std::string* SpareFlags::name_of(const std::string& temp) const {
    for (const Spare& s : spares_) {
        if (s.temp == temp) return &s.named;
    }
    return nullptr;
}

void SpareFlags::add(const std::string& temp, const std::string& named, DosFile file) {
    spares_.push_back(Spare{temp, named, std::move(file)});
}

DosFile SpareFlags::take(const std::string& temp) {
    auto it = find(temp);
    if (it == spares_.end()) return DosFile();
    DosFile file = std::move(it->file);
    spares_.erase(it);
    return file;
}

void SpareFlags::park(const std::string& temp) {
    auto it = find(temp);
    if (it == spares_.end() || it->named == temp) return;
    // The rename never replaces: another run's temporary of the same task
    // number under the name keeps it, and the spare goes.
    if (dos_rename(it->named, temp) == DosError::none) {
        it->named = temp;
        return;
    }
    drop(temp);
}

void SpareFlags::drop(const std::string& temp) {
    auto it = find(temp);
    if (it == spares_.end()) return;
    delete_spare(it->named, it->file);
    spares_.erase(it);
}

void SpareFlags::release() {
    for (Spare& s : spares_) delete_spare(s.named, s.file);
    spares_.clear();
}
