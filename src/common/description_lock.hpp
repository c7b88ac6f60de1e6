#pragma once
// Open-file-description locks (fcntl's F_OFD_SETLK and F_OFD_GETLK) on a whole file.
// Such a lock belongs to the open file description it was taken through, not to the
// process: it is let go only when the last descriptor of that description is closed,
// or the process ends (a kill, a power cut: a lock never outlives its holder), and two
// descriptions of one process keep each other out as two processes do. So it tells
// whether the maker of a file still holds it, whatever process number the file names:
// numbers repeat after a reboot, and in a container every start may be process 1.
#include <fcntl.h>

#include <expected>

namespace tarvend {

// Takes a lock of the open file description of `fd` on the whole file, without
// waiting: a write lock, or with `type` F_RDLCK a read lock (which a descriptor opened
// for reading takes, and which keeps a write lock out as one keeps it out). 0, or the
// error number: EAGAIN or EACCES where another holds a lock there that stands in its
// way. System calls only: the guard's set-aside work takes the log's shared-memory file
// with it.
int lock_whole_file(int fd, short type = F_WRLCK);

// Whether an open file description other than that of `fd` holds a lock on some part
// of the file (one that would keep a write lock out), asked without taking one; the
// error number where the question fails. Any descriptor of the file asks: the
// question needs no write access.
std::expected<bool, int> whole_file_held(int fd);

// Whether a lock's error number is that of a file system without open-file-description
// locks (EINVAL, ENOLCK, EOPNOTSUPP): whether another holds the file cannot be asked.
bool without_description_locks(int error);

// Whether every opener of the file open at `fd` sees a lock taken on it through any of
// its names, so that a free lock proves that nobody holds it. The kernel keeps locks
// by inode, and a FUSE server need not give one file one inode: a server that works by
// paths (exfat-fuse; sshfs to a case-insensitive store) hands the kernel a node for
// each name it is asked for, so two spellings of one name that differ only in letter
// case are two inodes to the kernel, and a lock taken through one is not seen through
// the other. False on FUSE, and where the file system cannot be asked.
bool locks_seen_by_every_opener(int fd);

}  // namespace tarvend
