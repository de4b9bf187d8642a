// Placing a mail bundle named in a flow file into the destination outbound
// under today's name, and the whole copy into a new bundle.
#pragma once

#include <string>

#include "platform/dos.h"
#include "store/file_job.h"
#include "store/outcome.h"

// Moves the bundle at bundle_path (as written in the flow-file line after
// "#") into dest_dir under today's name: the bundle's name up to its last
// dot, today's day code and a digit. A name without a dot is no bundle:
// failed at once, nothing touched, nothing logged. Every change of a
// destination file is recorded in the job's journal first.
// moved when the bundle's content is now in the destination bundle, whose
// DOS path is left in placed_path; failed (logged) with every destination
// file as it was. Does not delete the source bundle. Its bytes are read from
// read_from when that is given (the bundle's claim), else from bundle_path.
Outcome place_bundle(FileJob& job, const std::string& dest_dir, const std::string& bundle_path,
                     std::string& placed_path, const std::string& read_from = std::string());

// Copies source into the empty destination and cuts the destination where
// the copy ended; closes source, then destination. moved when every block
// was read and written in full, else failed.
Outcome copy_whole(DosFile dest, DosFile source);
