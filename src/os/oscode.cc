// errno to OS codes, once for the whole file layer.
#include "os/oscode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tallix::os {

// `dir` matters for EIO alone. An `err` of 0 falls to the default and becomes a general failure,
// so call this only after a call has failed.
int osCode(int err, IoDir dir) {
  switch (err) {
    case ENOENT:
      return oscode::kNoFile;
    case ENOTDIR:
      return oscode::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return oscode::kTooManyOpen;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ELOOP:
      return oscode::kAccessDenied;
    case EBADF:
      return oscode::kBadHandle;
    case ENOMEM:
      return oscode::kOutOfMemory;
    case EIO:
      return dir == IoDir::Read ? oscode::kReadFault : oscode::kWriteFault;
    // On Linux EAGAIN has the same value as EWOULDBLOCK and is covered here; a label of its own
    // would not compile.
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY:
      return oscode::kSharing;
    case EEXIST:
      return oscode::kExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return oscode::kDiskFull;
    case ENAMETOOLONG:
      return oscode::kNameTooLong;
    default:
      return oscode::kGeneral;
  }
}

int osCodeAt(int err, const std::string& path) {
  if (err != ENOENT) return osCode(err);
  const size_t slash = path.rfind('/');
  // A bare name lies in the current directory, so there is no directory part that could be
  // missing.
  if (slash == std::string::npos) return oscode::kNoFile;
  struct stat st;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  // For "a/b/X" this asks about "a/b": a directory there means only X is missing (2), anything
  // else gives 3.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? oscode::kNoFile
                                                              : oscode::kPathNotFound;
}

int osCodeOnFd(int err, int fd, IoDir dir) {
  // F_GETFD succeeds on any open descriptor whatever its access mode, which tells a wrong mode
  // from a closed descriptor.
  if (err == EBADF && fd >= 0 && ::fcntl(fd, F_GETFD) != -1) return oscode::kAccessDenied;
  return osCode(err, dir);
}

}  // namespace tallix::os
