// Bundle placement (placeholder until placement lands: no bundle is placed).
#include "bundles/bundle_place.h"

BundleFormat bundle_format(const unsigned char*, int) {
    return BundleFormat::None;
}

int place_bundle(const char*, const char*, char*) {
    return 0;
}

int copy_whole(int, int) {
    return 0;
}
