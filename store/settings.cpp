// The constant tables and the settings' derived values.
#include "store/settings.h"

#include <cstdio>

#include "platform/dos.h"

const char* const DAY_CODES[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Settings::task_ext() const {
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%02x", static_cast<unsigned>(task_number) & 0xFFu);
    return ext;
}

const char* today_code() {
    return DAY_CODES[dos_local_time(dos_time()).weekday % 7];
}
