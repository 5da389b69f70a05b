// Unpacking a zip archive into a folder: the web-client archive into the web
// folder, secure-browser bundles into theirs. Keeps no state; callers keep
// runs on the same folder apart.
#pragma once

#include <string>

#include "plinthkit/error.h"

namespace updater::utilities {

using plinthkit::Error;

// Unpacks `archive` into `target` (created with its missing parents, mode
// 0755), entry by entry in the order of the archive's central directory.
//
//  - Before anything is written, the sizes that the archive declares for its
//    file entries (each rounded up to the file system's block) must fit the
//    room left on the target's file system less a reserve (5% of its size,
//    at most 64 MiB); an archive that does not fit is refused whole. While
//    writing, data that runs past its entry's declared size is an error.
//  - "\" and "/" both separate folders in entry names, so the web-client
//    archive's "ZEL\lf\index.html" becomes nested folders.
//  - An entry whose path would lie outside `target` (".." parts that climb
//    above it, or an absolute name: "/x", "\x", "C:\x") or whose name holds a
//    control byte (PathBelowFolder, path_rules.h) stops the run with an error
//    naming the entry; nothing of it is written.
//  - A folder entry is created, with missing parents, with its recorded
//    permission bits; a failure there is passed over.
//  - A file entry is written with its recorded permission bits (an existing
//    file is truncated) and makes no folders: its folder must exist already.
//    Its first failure, including a CRC-32 mismatch of its data, stops the
//    run and is returned; the file it was writing is removed.
//
// Returns the first failure. One that comes after the archive was opened is
// also logged at error level ("Unzip() error: "), once; an archive that
// cannot be opened is returned unlogged, for the caller. Entries written
// before the failure stay, and files in `target` that the archive does not
// name are left alone.
//
// File entries are unpacked on up to UnzipThreads() threads, each with a
// reader of its own, and written in the archive's order by the calling
// thread, which also makes the folders: the files, the error and the log
// lines are those of one pass over the entries, whatever the number of
// threads. Memory stays bounded (tens of MB) whatever the archive holds.
Error Unzip(const std::string& archive, const std::string& target);

// The threads Unzip() uses: the machine's cores, at most 8.
unsigned UnzipThreads();

// Unzip() on `threads` threads (the caller's included; 1: one pass on the
// calling thread alone).
Error UnzipWith(const std::string& archive, const std::string& target, unsigned threads);

}  // namespace updater::utilities
