// Record locks on configuration files: the store's whole-file lock
// primitives.  The guarded operations hold their locks through the process's
// lock table (foundation/lock_table.h), which shares one lock per file among
// the threads and keeps it in force across every open and close the library
// makes of the file.
#ifndef KDCONF_STORE_FILE_LOCK_H
#define KDCONF_STORE_FILE_LOCK_H

#include "foundation/lock_table.h"

namespace kdconf {

// The record-lock primitives: whole file, never waiting, with the lock
// table's mechanism (lock_whole_file), and like it for descriptors that
// carry no other holder's lock: with classic locks an unlock through any
// descriptor releases the whole process's lock on the file.  0 or -errno
// (EAGAIN or EACCES while another process holds a conflicting lock).
int cfg_file_rdlock(int fd);
int cfg_file_wrlock(int fd);
int cfg_file_unlock(int fd);

}  // namespace kdconf

#endif  // KDCONF_STORE_FILE_LOCK_H
