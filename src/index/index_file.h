// IndexFile and NtxOrders: the index side of one work area (index_file.cc).
//
// An IndexFile is one open .ntx file (held read-write, all sharing denied)
// with its key text, key callable and key tree. NtxOrders implements the
// table's OrderSide for an area: the list of its open index files (at most one
// in this system), the controlling order, movement in key order, upkeep of the
// keys when records are written, the rebuild after a pack and the close.
//
// Keys are always computed with the index's own area current. The pages an
// operation changes stay in the key tree's cache and reach the file when the
// index is closed (or when the cache's bound of changed pages is passed); the
// file's bytes after the close are those of writing at the end of every
// operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/build_memo.h"
#include "index/key_block.h"
#include "index/key_tree.h"
#include "table/workarea.h"

namespace tallix::index {

class IndexFile {
 public:
  IndexFile(int area, std::string fileName, std::string orderName, std::string keyText,
            KeyBlock key, std::unique_ptr<KeyTree> tree);

  const std::string& fileName() const { return fileName_; }
  const std::string& orderName() const { return orderName_; }
  const std::string& keyText() const { return keyText_; }
  KeyTree& tree() { return *tree_; }

  // The key of the current record of the index's area into `out` (W bytes).
  // Raises "Data type error" (IndexFailure) for a value of another kind.
  void keyOfCurrent(uint8_t* out);
  // Notes the key of the current record before its first change.
  void noteOldKey();
  // Brings the tree up to date after the current record was written.
  void recordWritten(bool appended);
  // Builds the tree anew from the table over the file's present bytes,
  // writing only what differs; the file ends at its new size (version 1).
  // A file this process built from the same keys and left unchanged since is
  // taken as it stands (see build_memo.h).
  void rebuild();
  // Writes what is still unwritten (a failure raises Write error), commits,
  // closes; an index unchanged since its build is recorded in the build memo.
  void close();
  // The field whose bytes equal the key of every entry of this index, seen
  // so on every record the build read and every record written since; -1
  // when there is none (then never again for this index).
  int keyField() const { return sameAsKey_.empty() ? -1 : sameAsKey_.front().field; }
  // Keeps of the candidate fields those whose bytes on the current record
  // equal `key` (W bytes).
  void narrowKeyFields(const uint8_t* key);
  // The same with the current record's bytes (deletion flag first) at hand.
  void narrowKeyFields(const uint8_t* rec, const uint8_t* key);
  // True when the only candidate left is the field at `offset` of the record.
  bool onlyKeyFieldAt(uint32_t offset) const {
    return sameAsKey_.size() == 1 && sameAsKey_.front().offset == offset;
  }
  // Closes without writing anything more (after a failed build).
  void abandon();

 private:
  int area_;
  std::string fileName_;
  std::string orderName_;
  std::string keyText_;
  KeyBlock key_;
  std::unique_ptr<KeyTree> tree_;
  std::vector<uint8_t> oldKey_;
  uint32_t oldRec_ = 0;
  bool haveOld_ = false;
  std::vector<uint8_t> scratch_;
  // What the tree was built from, while it is what the last rebuild made of
  // it (no record written since); see build_memo.h.
  std::optional<BuildInputs> asBuilt_;
  struct KeyFieldCandidate {
    int field;
    uint32_t offset;  // of the field inside the record
  };
  // Character fields of the key's width whose bytes equalled the key on
  // every record looked at; only ever shrinks.
  std::vector<KeyFieldCandidate> sameAsKey_;
};

class NtxOrders final : public table::OrderSide {
 public:
  explicit NtxOrders(int area) : area_(area) {}
  ~NtxOrders() override;

  bool hasControlling() const override { return controlling_ && controlOn_; }
  void goTop() override;
  void skip(long n) override;
  void rebuild() override;
  void clear() override;
  void beforeRecordChange() override;
  void afterRecordWrite(bool appended) override;

  IndexFile* controlling() const { return controlling_; }
  const std::vector<std::unique_ptr<IndexFile>>& files() const { return files_; }
  // Switches the controlling order off (a build walks in record order).
  void setControlOn(bool on) { controlOn_ = on; }
  // Closes the index file of that name, if open (names compared without
  // regard to letter case).
  void closeNamed(const std::string& fileName);
  // Closes every index file; none controls afterwards.
  void closeAll();
  // Makes `f` the only open index and the controlling one.
  void adoptOnly(std::unique_ptr<IndexFile> f);
  // DBSEEK in the controlling order (which the caller made sure exists).
  bool seek(const Value& value, bool soft, bool last);

 private:
  table::WorkArea& area() const { return table::areaAt(area_); }
  void toEof();
  void toRecord(uint32_t rec);
  void toRecord(table::WorkArea& a, uint32_t rec);

  int area_;
  std::vector<std::unique_ptr<IndexFile>> files_;
  IndexFile* controlling_ = nullptr;
  bool controlOn_ = true;
  std::vector<uint8_t> keyBuf_;  // a search key, reused
};

// The index side of an area, or null when no index was ever created there.
NtxOrders* ordersOf(table::WorkArea& area);

}  // namespace tallix::index
