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
// tree's state and the file's identity after the commit (device, inode, size,
// data and status change times: any write, cut or attribute change by anyone
// moves the last). A rebuild of a file whose identity is still the recorded
// one fingerprints the keys first (one read of the table), or, for keys that
// are a field's bytes, compares the table's content number; when they agree,
// the file holds every byte the build would write, and the tree takes the
// recorded state without writing anything.
//
// The identity alone proves nothing where timestamps are coarse (one second
// on small file systems): a rewrite of the same size within that second
// leaves it as it was. So the memo also keeps a proof that nobody changed the
// file after the commit: a change watch set after it (prim/change_watch.h),
// which costs no read, and where the file gives none, a hash of the file's
// bytes as the close left them (one sequential read of a file the cache
// holds). A file is taken only when its watch saw no change, or its bytes
// hash the same again; otherwise it is built in full.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "index/key_tree.h"
#include "prim/change_watch.h"
#include "prim/file.h"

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
  prim::FileIdentity file;
  KeyFingerprint inputs;
  uint64_t tableToken = 0;  // 0: the keys are in `inputs`
  KeyTree::State tree;
  // Set on the file after its commit: no change since it was set, and no
  // writer besides the one asking. Null when the file gave none; then
  // `content` is contentHash() of its bytes.
  std::shared_ptr<prim::ChangeWatch> watch;
  uint64_t content = 0;
  // What proves the file as the close left it: its watch, or its bytes.
  bool unchangedSince(prim::PosFile& open, uint64_t size) const;
};

// A hash of the first `size` bytes of `file` (seeded once per process);
// false when they cannot all be read.
bool contentHash(prim::PosFile& file, uint64_t size, uint64_t* out);

class BuildMemo {
 public:
  // The build recorded for the file of this identity, if any.
  std::optional<BuiltIndex> find(const prim::FileIdentity& file) const;
  // Records a build; replaces whatever was known of the same file.
  void record(const BuiltIndex& built);
  // Forgets the file (same device and inode), its watch removed.
  void forget(const prim::FileIdentity& file);

 private:
  std::vector<BuiltIndex> built_;
};

// The memo of this process.
BuildMemo& buildMemo();

}  // namespace tallix::index
