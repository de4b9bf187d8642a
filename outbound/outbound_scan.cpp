// The outbound scan (placeholder until the scan lands).
#include "outbound/outbound_scan.h"

int scan_outbound(const char*, int, const CopyEntry&) {
    return 0;
}
