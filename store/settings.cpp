// The constant tables and the settings' derived values.
#include "store/settings.h"

#include <algorithm>
#include <cstdio>

#include "platform/dos.h"

// Holds the day and month name tables and works out three short texts for other code: a
// destination's label, the task flag's extension and today's day code.
const char* const DAY_CODES[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr std::size_t LABEL_MAX = 12;

}  // namespace

std::string CopyEntry::destination_label() const {
    std::size_t end = destination.size();
    // The final separator is passed over first, or the walk back would stop at once with an empty
    // label: "C:\OUT\NET\" gives "NET".
    if (end > 0 && (destination[end - 1] == '\\' || destination[end - 1] == '/')) --end;
    std::size_t start = end;
    while (start > 0 && destination[start - 1] != '\\' && destination[start - 1] != '/' &&
           destination[start - 1] != ':') {
        --start;
    }
    return destination.substr(start, std::min(end - start, LABEL_MAX));
}

std::string Settings::task_ext() const {
    char ext[8];
    // Only the low eight bits count: 26 gives ".1a", 256 gives ".00".
    std::snprintf(ext, sizeof ext, ".%02x", static_cast<unsigned>(task_number) & 0xFFu);
    return ext;
}

const char* today_code() {
    return DAY_CODES[dos_local_time(dos_time()).weekday % 7];
}
