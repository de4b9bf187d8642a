// What the journal of a run (journal.cpp) and the recovery of a killed run's
// journal (journal_recover.cpp) both do with a list of records: undo them,
// delete the claims of a committed operation, remove the journal file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "store/journal_format.h"
#include "store/log.h"

// Writes all of bytes at the file's position: disk_full when the write
// comes back short.
DosError write_all(const DosFile& file, const std::string& bytes);

// Whether the claim r lies in held (the host folder whose source flag is
// held; null: every folder).
bool claim_held(const JournalRecord& r, const std::string* held);

// Undoes, newest first, the records behind down_to; the claims only in held
// (see claim_held), the destination changes only behind skip_to (those
// before it were undone already). failed, when given, gets the first file
// that stayed.
DosError undo_records(const std::vector<JournalRecord>& records, std::size_t down_to,
                      const std::string* held = nullptr, std::size_t skip_to = 0, std::string* failed = nullptr);

// Rolls a committed operation forward: deletes every claimed source still
// there, then syncs their folders. The error of a claim that stays (logged).
DosError delete_claims(const std::vector<JournalRecord>& records, Log& log);

// Removes the journal file for good; the error when it stays. The removal
// of a journal that was rolled back is synced: were it lost in a crash, the
// journal would come back and roll back again a destination that others may
// have written to since. A committed journal that comes back is only rolled
// forward again, deleting claims that are gone already: its removal needs
// no sync of its own.
DosError remove_journal_file(const std::string& path, bool committed = false);
