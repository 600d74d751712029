// BuildMemo: what this process knows of the index files it built and left
// untouched since, so that rebuilding one over the same keys takes the file
// as it stands instead of sorting the keys and comparing every page again.
//
// A build's output, the file's bytes, depends only on its inputs: the key
// text, the key's shape, uniqueness, the offset of the first page, and the
// encoded key of every record in record order. A KeyFingerprint sums those
// inputs up in two polynomial hashes modulo 2^61 - 1 whose bases are drawn at
// random once per process; two different inputs of at most L 56-bit words
// give the same fingerprint with a probability below (L / 2^61)^2, whatever
// the keys are.
//
// When an index closes unchanged since its build, and its pages and commit
// went out without a failure, the memo records the build's fingerprint, the
// tree's state, the file's identity after the commit (device, inode, size,
// data and status change times) and the build's digest of the file
// (page_digest.h). A rebuild of a file whose identity is still the recorded
// one fingerprints the keys first (one read of the table), or, for keys that
// are a field's bytes, compares the table's content number; when they agree,
// the tree takes the recorded state without writing anything, but only after
// the file's bytes, read once at that moment, sum up to the recorded digest.
//
// The digest is what proves the bytes; the identity only spares the read
// where it already tells the file changed (on file systems with one-second
// times it often cannot). It is summed up from the page images the build
// itself produced, as it put them, never from bytes read back after its
// first write: so a change by anyone (another handle, a mapping, a cut and
// regrowth, a hole punched, a hard link, times set back, on any file
// system) at any moment from the build's first write to the take leaves
// bytes that do not sum up to it, and the rebuild builds in full. A page
// the build read back from the file (evening the right edge) counts with
// the bytes read and must still hold them at the take: a build that worked
// from someone else's bytes is not taken, even when they were put back.
// What the digest cannot rule out is a collision: a probability below 2^-78
// per take, whatever the bytes. Anything the memo cannot account for (a
// build that failed, wrote outside its rebuild, or read back more pages than
// it lists) is not recorded, and builds in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "index/key_tree.h"
#include "index/page_digest.h"
#include "os/file.h"

namespace tallix::index {

class KeyFingerprint {
 public:
  KeyFingerprint();
  // The build's parameters; added before the keys.
  void addParameters(std::string_view keyText, const KeyShape& shape, bool unique,
                     uint64_t firstPage);
  // One record's encoded key of `w` bytes (its trailing spaces are summed up
  // by their count).
  void addKey(const uint8_t* key, uint32_t w);
  // Instead of the keys: every key is the bytes of the character field at
  // `offset`, `length` bytes, of the records (see BuiltIndex::tableToken).
  void addKeyField(uint32_t offset, uint32_t length);
  bool operator==(const KeyFingerprint&) const = default;

 private:
  void add(uint64_t word);
  void addBytes(const uint8_t* p, size_t n);
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  uint64_t count_ = 0;
};

// A build whose keys were a field's bytes fingerprints its parameters and
// the field only, and keeps the table's content number (see
// TableFile::contentToken) as it read the records: the same number later
// means the same records, so the same keys, without reading them again.
struct BuiltIndex {
  os::FileIdentity file;
  KeyFingerprint inputs;
  uint64_t tableToken = 0;  // 0: the keys are in `inputs`
  Pager::State tree;
  // The build's account of the file's bytes.
  FileDigest digest;
};

class BuildMemo {
 public:
  // The build recorded for the file of this identity, if any.
  std::optional<BuiltIndex> find(const os::FileIdentity& file) const;
  // Records a build; replaces whatever was known of the same file.
  void record(const BuiltIndex& built);
  // Forgets the file (same device and inode).
  void forget(const os::FileIdentity& file);

 private:
  std::vector<BuiltIndex> built_;
};

// The memo of this process.
BuildMemo& buildMemo();

}  // namespace tallix::index
