// The table of bundle formats, in the order their signatures are tested.
#include "bundles/bundle_format.h"

namespace {

const BundleKind* const FORMATS[] = {&ARJ_BUNDLE, &ZIP_BUNDLE, &LZH_BUNDLE, &ARC_BUNDLE};

}  // namespace

const BundleKind* bundle_kind(BundleFormat format) {
    for (const BundleKind* k : FORMATS) {
        // Matched by the entry's own field, not by position, so the table's order matters to the
        // signature tests alone.
        if (k->format == format) return k;
    }
    return nullptr;
}

BundleFormat bundle_format(const unsigned char* head, int n) {
    for (const BundleKind* k : FORMATS) {
        if (k->signature(head, n)) return k->format;
    }
    return BundleFormat::None;
}

bool passes_format(BundleFormat format, const unsigned char* head, int n) {
    const BundleKind* k = bundle_kind(format);
    // An unrecognised destination gives None, so even an equally unrecognised source fails here
    // and move_bundle turns to the next digit's bundle.
    return k != nullptr && k->signature(head, n);
}
