// PageDigest: a digest of a file of 1024-byte pages that a build sums up
// from the page images it produces, in whatever order it produces them, and
// that is checked later against the file's bytes with one sequential read.
//
// A page image P at page number j (its offset / 1024) adds the term
//   r^j * (a^147 + w_0 a^146 + w_1 a^145 + ... + w_146)   (mod 2^61 - 1)
// where w_0 .. w_145 are the image's bytes in 56-bit words (7 bytes each,
// little-endian) and w_146 its last two bytes. A file's digest is the sum of
// the terms of all its pages; two pairs (a, r), drawn at random once per
// process, give two such sums. As polynomials in a and r, the digests of two
// different files (or a file and a build's pages) differ: every word of every
// page has a monomial of its own, and every page its a^147 r^j. So a file
// other than the one summed up, whoever wrote it and however, has the same
// digest with a probability below (d / 2^61)^2, d = 2^22 + 147 the degree
// (2^22 pages at most, see kMaxPageOffset): about 2^-78.
//
// Because the sum does not depend on order and a term can be taken out
// again, a page written more than once counts once (its earlier term taken
// out when it is changed again), and the memory the digest needs does not
// grow with the file.
#pragma once

#include <cstdint>
#include <vector>

#include "os/file.h"

namespace tallix::index {

// A page's contribution to the two sums; its page number is in it.
struct PageTerm {
  uint64_t a = 0;
  uint64_t b = 0;
  bool operator==(const PageTerm&) const = default;
};

// What a build proves of the file it wrote: the sums of the terms of the
// page images it produced (each page once), how many pages they count, and
// the pages it read back and left as they were, with the terms of the bytes
// it read: the file must still hold those, or the build worked from bytes
// someone else wrote.
struct FileDigest {
  PageTerm sum;
  uint64_t pages = 0;
  struct ReadBack {
    uint32_t page;  // page number
    PageTerm term;
  };
  std::vector<ReadBack> readBack;

  void add(const PageTerm& t);
  void remove(const PageTerm& t);
  bool operator==(const FileDigest&) const;
};

// Computes page terms. Holds the powers of r for the page number last asked
// for, so that terms of consecutive pages cost one multiplication more each.
// One object per thread that uses it.
class PageHasher {
 public:
  PageHasher();
  PageTerm term(uint64_t offset, const uint8_t* page);

 private:
  uint64_t at_ = 0;           // page number of the powers below
  uint64_t ra_ = 1, rb_ = 1;  // r^at_ of both pairs
};

// True when `file` is `size` bytes long, `size` is digest.pages whole pages,
// and its bytes sum up to `digest` (read back pages included). Reads the file
// once, in parts side by side; false when it cannot be read.
bool fileHoldsDigest(os::PosFile& file, uint64_t size, const FileDigest& digest);

}  // namespace tallix::index
