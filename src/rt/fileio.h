// The procedures' file face: handles, FOPEN/FCREATE/FREAD/FWRITE/FCLOSE,
// FERASE, FILE and FERROR.
//
// - A handle is a small number: 0, 1 and 2 are standard input, output and
//   error; files opened here get 3 and up (the lowest free one); -1 stands for
//   no file. Each handle has a position where FREAD and FWRITE work.
// - Nothing here raises an error except FOPEN with a name that is not a
//   string (BASE 1/2021): unlike the table store, the index and SDF, whose
//   failures are raised, this face reports its failures as -1, 0 or false,
//   and in FERROR(), the OS code of the last FOPEN, FCREATE, FREAD, FWRITE,
//   FCLOSE or FERASE (0 when it succeeded).
// - Files and the standard handles go through fileEnv(), so names resolve
//   without regard to letter case and a test environment sees every call.
// - The Value forms follow the argument rules of the procedures (a wrong kind
//   gives the failure result); the native forms take well-formed arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.h"

namespace tallix::rt {

// FOPEN mode bits: access in bits 0-1, sharing in bits 4-6.
enum : int {
  FO_READ = 0,
  FO_WRITE = 1,
  FO_READWRITE = 2,
  FO_COMPAT = 0,
  FO_EXCLUSIVE = 16,
  FO_DENYWRITE = 32,
  FO_DENYREAD = 48,
  FO_DENYNONE = 64,
};

// True when a plain file (not a directory, not hidden) matches `name`, whose
// last part may hold "*" and "?"; letters match in any case.
bool FILE(const std::string& name);
bool FILE(const Value& name);  // false for a non-string

// 0 when the file was deleted, -1 otherwise (missing, held open by any
// handle, read-only, a directory). A non-string name gives -1 and FERROR 3.
int FERASE(const std::string& name);
int FERASE(const Value& name);

// Opens an existing file; the handle or -1. Nil mode means 0 (read only,
// others free to read and write).
int FOPEN(const std::string& name, int mode = 0);
int FOPEN(const Value& name, const Value& mode = Value());

// Creates the file or empties the existing one (keeping its spelling), open
// for reading and writing with all sharing denied; the handle or -1.
// Attribute bit 0 makes the file read-only once created; other bits are
// accepted and have no effect. A non-string name gives -1 and FERROR 0.
int FCREATE(const std::string& name, int attribute = 0);
int FCREATE(const Value& name, const Value& attribute = Value());

// Reads up to `count` bytes at the handle's position into the first bytes of
// `*buffer`, whose length does not change; the count read. Reads only when
// `buffer` is given and its length + 1 >= count; a count one above the length
// reads the length (nothing is lost). 0 at the end, on failure, for -1.
int64_t FREAD(int handle, std::string* buffer, int64_t count);
// `byRef` says the buffer was passed by reference; only then is it filled.
int64_t FREAD(const Value& handle, Value& buffer, bool byRef, const Value& count);

// Writes `data` (or its first `count` bytes when count, taken as unsigned, is
// smaller) at the position; the count written, 0 on failure. When nothing is
// to be written the file is cut at the position instead, and 0 is returned.
int64_t FWRITE(int handle, std::string_view data);
int64_t FWRITE(int handle, std::string_view data, int64_t count);
int64_t FWRITE(const Value& handle, const Value& data, const Value& count = Value());

// Closes the handle; true when every byte went out and the close succeeded.
// False for -1 and unknown handles. The standard handles stay open.
bool FCLOSE(int handle);
bool FCLOSE(const Value& handle);  // false without action for a non-number

// The OS code of the last file operation of this face.
int FERROR();

// The size in bytes of the file behind a handle opened here (0 for any other
// handle); FERROR() stays as it was.
uint64_t handleSize(int handle);

}  // namespace tallix::rt
