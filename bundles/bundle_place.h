// Placing a mail bundle named in a flow file into the destination outbound
// under today's name, and the whole copy into a new bundle.
#pragma once

// The archive formats the signature tests tell apart.
enum class BundleFormat { None, Arj, Zip, Lzh, Arc };

// Classifies the first n bytes of a file (n < 7 is unrecognised).
BundleFormat bundle_format(const unsigned char* head, int n);

// Moves the bundle at bundle_path (as written in the flow-file line after
// "#") into dest_dir under today's name. -1 when its content is now in the
// destination bundle, whose DOS path is left in placed_path (PATH_SIZE); 0 on
// failure, everything put back. Does not delete the source bundle.
int place_bundle(const char* dest_dir, const char* bundle_path, char* placed_path);

// Copies source into the empty destination; closes both. -1 when every block
// was read and written in full, else 0.
int copy_whole(int dest, int source);
