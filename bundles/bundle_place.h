// Placing a mail bundle named in a flow file into the destination outbound
// under today's name, and the whole copy into a new bundle.
#pragma once

// The archive formats the signature tests tell apart.
enum class BundleFormat { None, Arj, Zip, Lzh, Arc };

// Classifies the first n bytes of a file by the tests in the order ARJ, ZIP,
// LZH, ARC; a file shorter than a test looks at fails that test.
BundleFormat bundle_format(const unsigned char* head, int n);

// Whether the first n bytes pass the test of format (None passes nothing).
bool passes_format(BundleFormat format, const unsigned char* head, int n);

// Moves the bundle at bundle_path (as written in the flow-file line after
// "#") into dest_dir under today's name: the bundle's name up to its last
// dot, today's day code and a digit. A name without a dot is no bundle: 0 at
// once, nothing touched, nothing logged. The caller holds the node's journal
// open; every change of a destination file is recorded in it first.
// -1 when the bundle's content is now in the destination bundle, whose DOS
// path is left in placed_path (PATH_SIZE); 0 on failure (logged), every
// destination file as it was. Does not delete the source bundle.
int place_bundle(const char* dest_dir, const char* bundle_path, char* placed_path);

// Copies source into the empty destination and cuts the destination where
// the copy ended; closes source, then destination. -1 when every block was
// read and written in full, else 0.
int copy_whole(int dest, int source);
