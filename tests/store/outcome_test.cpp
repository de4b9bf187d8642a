// What a refusal means for the mail: the errors another program's hold
// gives are tried again later (busy), the lasting refusals of the file
// system and the other failures are not; each keeps the system's words.
#include <gtest/gtest.h>

#include "platform/dos_error.h"
#include "store/outcome.h"

namespace {

TEST(RefusalTable, BusyForNowOrFailedForGood) {
    struct Case {
        int number;  // the DOS number a test stages through the seam
        bool lasting;
        Outcome outcome;
        const char* text;
    };
    const Case cases[] = {
        {13, false, Outcome::pending, "Permission denied"},   // another program's lock or sharing refusal
        {65, true, Outcome::failed, "Permission denied"},     // the folder's or file's modes (EACCES, EPERM)
        {19, true, Outcome::failed, "Read-only file system"}, // EROFS
        {39, true, Outcome::failed, "No space left on device"},
        {31, true, Outcome::failed, "Input/output error"},
        {17, false, Outcome::failed, "File exists"},
        {2, false, Outcome::failed, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        DosError e = dos_error_from_number(c.number);
        EXPECT_EQ(dos_error_number(e), c.number);
        EXPECT_EQ(dos_lasting_refusal(e), c.lasting);
        EXPECT_EQ(failure_of(e), c.outcome);
        EXPECT_STREQ(dos_error_text(e), c.text);
    }
}

}  // namespace
