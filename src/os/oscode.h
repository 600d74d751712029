// OS codes: the numbers the file layer reports for failures of system calls,
// in the system's own numbering. errno is translated here and nowhere else;
// every file call (positioned files, the block cache, the handles of the
// procedures, the standard handles) reports one of these.
//
// An I/O error is a read fault (30) on a read and a write fault (29) on
// anything that writes; a missing name is 2 when its directory exists and 3
// (path not found) when that is missing too; anything without a code of its
// own is 31 (general failure).
#pragma once

#include <string>

namespace tallix::os {

namespace oscode {
inline constexpr int kNoFile = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpen = 4;
inline constexpr int kAccessDenied = 5;  // also a read-only file system, a directory
inline constexpr int kBadHandle = 6;
inline constexpr int kOutOfMemory = 8;
inline constexpr int kWriteFault = 29;
inline constexpr int kReadFault = 30;
inline constexpr int kGeneral = 31;
inline constexpr int kSharing = 32;  // a lock conflict, a busy file
inline constexpr int kExists = 80;
inline constexpr int kDiskFull = 112;  // also a quota, a file too large
inline constexpr int kNameTooLong = 206;
}  // namespace oscode

enum class IoDir { Read, Write };

// The OS code of errno `err` from a call that reads or writes (`dir`).
int osCode(int err, IoDir dir = IoDir::Write);
// The OS code of errno `err` from a call on the name `path`: a missing name
// whose directory is missing as well is a path not found.
int osCodeAt(int err, const std::string& path);
// The OS code of errno `err` from a call on descriptor `fd`: EBADF on a
// descriptor that is open means it was opened without the access the call
// needs (access denied), on one that is not a bad handle.
int osCodeOnFd(int err, int fd, IoDir dir = IoDir::Write);

}  // namespace tallix::os
