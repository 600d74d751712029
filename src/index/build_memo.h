// The build memo: what this process knows of the index files it built and
// left untouched since, so that rebuilding one over the same keys takes the
// file as it stands instead of sorting the keys and comparing every page
// again. Its decision is made here, whole: IndexFile asks tryTake() at every
// rebuild and tells recordClose() at every close.
//
// A build's output, the file's bytes, depends only on its inputs: the key
// text, the key's shape, uniqueness, the offset of the first page, and the
// encoded key of every record in record order. A KeyFingerprint sums those
// inputs up in two polynomial hashes modulo 2^61 - 1 whose bases are drawn at
// random once per process; two different inputs of at most L 56-bit words
// give the same fingerprint with a probability below (L / 2^61)^2, whatever
// the keys are. For keys that are a field's bytes the fingerprint names the
// field, and the table's content number (TableTokens below) stands for the
// records: the same number later means the same records, so the same keys,
// without reading them again.
//
// When an index closes unchanged since its build, and its pages and commit
// went out without a failure, the memo records the build's inputs, the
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
//
// Thread safety: the memo, the fingerprints' use and the table tokens are
// the procedures' thread's alone (builds and closes run there; the build's
// workers never reach them).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "index/builder/key_source.h"
#include "index/key_tree.h"
#include "index/page_digest.h"
#include "os/file.h"
#include "table/table_file.h"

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
  // `offset`, `length` bytes, of the records (see BuildInputs::tableToken).
  void addKeyField(uint32_t offset, uint32_t length);
  bool operator==(const KeyFingerprint&) const = default;

 private:
  void add(uint64_t word);
  void addBytes(const uint8_t* p, size_t n);
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  uint64_t count_ = 0;
};

// The fingerprint's parameters of a build into `tree` from `src`, with the
// key field when the keys are copied from one (keys evaluated one by one are
// added to it as they are seen).
KeyFingerprint startFingerprint(const KeyTree& tree, KeySource& src);

// What a build's tree was made from: the fingerprint of its inputs and, for
// keys copied from a table's field, the table's content number then.
struct BuildInputs {
  KeyFingerprint keys;
  uint64_t tableToken = 0;  // 0: the keys themselves are in `keys`
};

struct BuiltIndex {
  os::FileIdentity file;
  BuildInputs inputs;
  Pager::State tree;
  FileDigest digest;  // the build's account of the file's bytes
};

class BuildMemo {
 public:
  // The rebuild of `tree` from `source`, whose keys are a field's bytes of a
  // table of content number `tableToken` (0 for keys evaluated one by one):
  // when the file is one this process built from the same inputs and still
  // holds every byte that build left, the tree takes the build's state,
  // nothing written, and the inputs are returned. Otherwise the file is
  // forgotten and nothing is changed: the caller builds in full. Fingerprints
  // evaluated keys by one read of the table (errors, cancel and progress as
  // the build's).
  std::optional<BuildInputs> tryTake(KeyTree& tree, KeySource& source, uint64_t tableToken);
  // The close of `tree`, its pages written and committed: `asBuilt` the
  // inputs its tree was built from when no record was written since and
  // every write and the commit went out (null otherwise). Forgets the file,
  // then records the build when the file is as the build left it (nothing
  // unwritten, the build's digest whole).
  void recordClose(const KeyTree& tree, const BuildInputs* asBuilt);
  // Forgets the file (a build that failed, the file abandoned).
  void forgetFile(os::PosFile& file);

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

// TableTokens: the content numbers of the tables this process closed, by
// the file's identity after the close (see table::ContentStamp). An open
// that found its file so and has changed nothing since holds the records
// that close left, so it stands for them with the same number.
//
// It watches every table close (table::CloseWatch) from its first use on:
// a close forgets the file (same device and inode) and, when complete,
// records it anew; an entry is only ever made by a close it saw, so no
// change a close of this process made can hide behind an older entry.
class TableTokens final : public table::CloseWatch {
 public:
  TableTokens();
  ~TableTokens() override;
  // The number that stands for the records of `t` now; 0 for a table opened
  // shared, which others may write at any time.
  uint64_t of(const table::TableFile& t) const { return resolve(t.contentStamp()); }
  void tableClosed(const table::ContentStamp& stamp, const os::FileIdentity& after,
                   bool complete) override;

 private:
  uint64_t resolve(const table::ContentStamp& stamp) const;
  std::vector<std::pair<os::FileIdentity, uint64_t>> closed_;
};

// The table tokens of this process, installed as the tables' close watch.
TableTokens& tableTokens();

}  // namespace tallix::index
