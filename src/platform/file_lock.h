#pragma once
// Whole-file write locks that belong to one open of a file (Linux open-file-description
// locks, F_OFD_SETLK), not to a process: two opens conflict whether they were made by
// two threads of one process, by two processes, or by two machines on a shared file
// system that passes POSIX locks on to its server (NFSv4, CephFS, GlusterFS). A lock
// goes with the last descriptor of its open, also when the process dies.

#include <filesystem>

namespace picserver {

// Takes the write lock on the whole file open at descriptor, without waiting. False when
// another open holds a lock on it; raises std::system_error for any other failure (a
// file system without lock support among them).
bool TryLockWholeFile(int descriptor);

// True when descriptor and path name the same file now (device and inode); false when
// the path is gone or names another file, as after a rename over it.
bool IsFileAtPath(int descriptor, const std::filesystem::path& path);

}  // namespace picserver
