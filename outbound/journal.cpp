// The rollback journal (placeholder: records nothing yet).
#include "outbound/journal.h"

int journal_begin(const char*, const char*) { return 0; }
int journal_keep(const char*, int, int32_t) { return 0; }
int journal_created(const char*) { return 0; }
int journal_renamed(const char*, const char*) { return 0; }
int journal_removed_empty(const char*) { return 0; }
int journal_mark() { return 0; }
int journal_undo(int) { return 0; }
int journal_commit() { return 0; }
void journal_end() {}
int journal_recover(const char*, const char*) { return 0; }
