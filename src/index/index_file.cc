// IndexFile and NtxOrders: one open .ntx file, and the index side of a work
// area over its open index files (see index_file.h).
#include "index/index_file.h"

#include <cstring>
#include <optional>

#include "error/error.h"
#include "index/build_memo.h"
#include "index/key_sorter.h"
#include "os/file.h"
#include "rt/strings.h"
#include "table/table_file.h"

namespace tallix::index {

namespace {

// The table of an area as the build reads it.
class TableSource final : public KeySource {
 public:
  TableSource(int area, const KeyBlock& key, IndexFile& index)
      : area_(area),
        key_(key),
        index_(index),
        table_(table::areaAt(area).table.get()),
        copied_(fieldOfKey()) {}
  uint32_t recordCount() override { return table().recordCount(); }
  uint32_t recordLength() override { return table().recordLength(); }
  uint32_t readRecords(uint32_t first, uint32_t count, uint8_t* dst) override {
    return table().readRecords(first, count, dst);
  }
  void makeCurrent(uint32_t recno, const uint8_t* rec) override {
    table().setCurrentFrom(recno, rec);
  }
  // The key runs with the index's area current and that area is current
  // afterwards, as withArea leaves it; a build started there (as every build
  // of the procedures is) switches areas only when the key did.
  Value evaluate() override {
    if (table::currentAreaNumber() != area_) return table::withArea(area_, key_);
    struct Reselect {
      int area;
      ~Reselect() {
        if (table::currentAreaNumber() != area) table::selectArea(area);
      }
    } reselect{area_};
    return key_();
  }
  void keyEncoded(const uint8_t* key, const uint8_t* rec) override {
    if (index_.keyField() < 0) return;
    // Copied from the one candidate field itself: it stays the key field.
    if (rec && copied_ && index_.onlyKeyFieldAt(copied_->offset)) return;
    index_.narrowKeyFields(rec ? rec : table_->rawRecord(), key);
  }
  std::optional<KeyField> keyField() override { return copied_; }
  std::unique_ptr<table::RecordReader> recordReader() override {
    if (!copied_ || (index_.keyField() >= 0 && !index_.onlyKeyFieldAt(copied_->offset)))
      return nullptr;
    return table().recordReader();
  }
  // The table's content number when the keys are copied from its records.
  uint64_t copiedFrom() { return copied_ ? tableTokens().of(table()) : 0; }

 private:
  table::TableFile& table() { return *table_; }
  // The character field a FieldKey gives, on a table with a content number
  // (one opened shared has none: others may write it).
  std::optional<KeyField> fieldOfKey() {
    const FieldKey* k = key_.target<FieldKey>();
    if (!k || tableTokens().of(table()) == 0) return std::nullopt;
    const int i = table().fieldIndex(k->fieldName());
    if (i < 0) return std::nullopt;
    const table::FieldSpec& f = table().fields()[static_cast<size_t>(i)];
    if (f.type != 'C') return std::nullopt;
    return KeyField{f.offset, f.length};
  }
  int area_;
  const KeyBlock& key_;
  IndexFile& index_;
  table::TableFile* table_;               // the area's table, open for the whole build
  const std::optional<KeyField> copied_;  // the field the keys are copied from
};

// Runs an index operation; a raised failure ends it, and what it had changed
// stays in the cache to be written with the rest.
template <typename Fn>
bool guarded(KeyTree* tree, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const IndexFailure&) {
    if (tree) {
      try {
        tree->pager().endOperation();
      } catch (const IndexFailure&) {
      }
    }
    return false;
  }
}

}  // namespace

// ---- IndexFile ----

IndexFile::IndexFile(int area, std::string fileName, std::string orderName, std::string keyText,
                     KeyBlock key, std::unique_ptr<KeyTree> tree)
    : area_(area),
      fileName_(std::move(fileName)),
      orderName_(std::move(orderName)),
      keyText_(std::move(keyText)),
      key_(std::move(key)),
      tree_(std::move(tree)),
      oldKey_(tree_->keyWidth()),
      scratch_(tree_->keyWidth()) {
  const table::WorkArea& a = table::areaAt(area_);
  if (tree_->shape().type != KeyType::Character || !a.table) return;
  const auto& fields = a.table->fields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].type == 'C' && fields[i].length == tree_->keyWidth())
      sameAsKey_.push_back({static_cast<int>(i), fields[i].offset});
}

void IndexFile::narrowKeyFields(const uint8_t* key) {
  if (!sameAsKey_.empty()) narrowKeyFields(table::areaAt(area_).table->rawRecord(), key);
}

void IndexFile::narrowKeyFields(const uint8_t* rec, const uint8_t* key) {
  if (sameAsKey_.empty()) return;
  const uint32_t w = tree_->keyWidth();
  if (sameAsKey_.size() == 1) {
    if (std::memcmp(rec + sameAsKey_.front().offset, key, w) != 0) sameAsKey_.clear();
    return;
  }
  std::erase_if(sameAsKey_, [&](const KeyFieldCandidate& c) {
    return std::memcmp(rec + c.offset, key, w) != 0;
  });
}

void IndexFile::keyOfCurrent(uint8_t* out) {
  Value v = table::withArea(area_, key_);
  if (!encodeKey(v, tree_->shape(), out)) failNtx(error::kGenDataType, kSubKeyType, fileName_);
}

void IndexFile::noteOldKey() {
  table::TableFile& t = *table::areaAt(area_).table;
  keyOfCurrent(oldKey_.data());
  oldRec_ = t.recNo();
  haveOld_ = true;
}

void IndexFile::recordWritten(bool appended) {
  table::TableFile& t = *table::areaAt(area_).table;
  const uint32_t rec = t.recNo();
  const bool hadOld = haveOld_ && oldRec_ == rec;
  haveOld_ = false;
  asBuilt_.reset();
  keyOfCurrent(scratch_.data());
  narrowKeyFields(scratch_.data());
  const uint32_t w = tree_->keyWidth();
  if (appended) {
    tree_->insert(scratch_.data(), rec);
  } else if (hadOld && std::memcmp(oldKey_.data(), scratch_.data(), w) != 0) {
    if (!tree_->remove(oldKey_.data(), rec)) failNtx(error::kGenCorruption, kSubCorrupt, fileName_);
    tree_->insert(scratch_.data(), rec);
  }
  tree_->pager().endOperation();
}

void IndexFile::rebuild() {
  asBuilt_.reset();
  TableSource src(area_, key_, *this);
  asBuilt_ = buildMemo().tryTake(*tree_, src, src.copiedFrom());
  if (asBuilt_) return;
  tree_->reset();
  KeySorter sorter(*tree_, src);
  sorter.build();
  tree_->pager().flush();
  asBuilt_ = BuildInputs{sorter.inputs(), src.copiedFrom()};
}

void IndexFile::abandon() {
  os::PosFile* f = tree_->pager().file();
  if (!f) return;
  buildMemo().forgetFile(*f);
  f->close();
}

void IndexFile::close() {
  os::PosFile* f = tree_->pager().file();
  if (!f) return;
  Pager& pager = tree_->pager();
  const bool written = guarded(tree_.get(), [&] {
    if (pager.hasUnwritten()) pager.flush();
  });
  const bool committed = f->commit();
  // A failure already raised while writing is not told twice.
  if (written && !committed)
    guarded(nullptr, [&] { failNtx(error::kGenWrite, kSubWritePage, fileName_, f->lastError()); });
  buildMemo().recordClose(*tree_, written && committed && asBuilt_ ? &*asBuilt_ : nullptr);
  f->close();
}

// ---- NtxOrders ----

// Only reached when the run ends while the area's table is being closed:
// what can still be written is written, without raising anything.
NtxOrders::~NtxOrders() {
  for (auto& f : files_) {
    Pager& pager = f->tree().pager();
    pager.flushQuietly();
    pager.file()->close();
  }
}

NtxOrders* ordersOf(table::WorkArea& area) {
  return dynamic_cast<NtxOrders*>(area.orders.get());
}

void NtxOrders::toEof() {
  table::WorkArea& a = area();
  a.table->goTo(a.table->recordCount() + 1);
  a.eof = true;
}

void NtxOrders::toRecord(uint32_t rec) {
  toRecord(area(), rec);
}

void NtxOrders::toRecord(table::WorkArea& a, uint32_t rec) {
  // An order whose keys are a field's bytes hands the table that field of
  // the entry it stands on, so a walk reading only it reads no records.
  const int field = controlling_ ? controlling_->keyField() : -1;
  KeyTree* t = controlling_ ? &controlling_->tree() : nullptr;
  if (field >= 0 && t->positionValid() && t->currentRec() == rec)
    a.table->goToKnowing(rec, field, t->currentKey());
  else
    a.table->goTo(rec);
  a.eof = !a.table->positioned();
}

void NtxOrders::goTop() {
  table::WorkArea& a = area();
  if (!controlling_ || !a.table) return;
  KeyTree& t = controlling_->tree();
  bool any = false;
  guarded(&t, [&] { any = t.goFirst(); });
  if (any) {
    toRecord(t.currentRec());
    a.bof = a.eof;
  } else {
    toEof();
    a.bof = true;
  }
}

void NtxOrders::skip(long n) {
  table::WorkArea& a = area();
  if (!controlling_ || !a.table) return;
  table::TableFile& tf = *a.table;
  if (n == 0) {
    tf.goTo(tf.recNo());
    a.eof = !tf.positioned();
    return;
  }
  KeyTree& t = controlling_->tree();
  bool ok = guarded(&t, [&] {
    // Re-establish the current entry from the current record.
    bool have = false;
    if (tf.positioned()) {
      const uint32_t rec = tf.recNo();
      if (t.positionValid() && t.currentRec() == rec) {
        have = true;
      } else {
        keyBuf_.resize(t.keyWidth());
        controlling_->keyOfCurrent(keyBuf_.data());
        have = t.findRecord(keyBuf_.data(), rec);
      }
    }
    if (n > 0) {
      if (!have) {
        toEof();
        a.bof = false;
        return;
      }
      for (long i = 0; i < n; ++i) {
        if (!t.goNext()) {
          toEof();
          a.bof = false;
          return;
        }
      }
      toRecord(a, t.currentRec());
      a.bof = false;
      return;
    }
    long steps = -n;
    if (!have) {
      // From the end-of-file position the first step back reaches the last entry.
      if (!t.goLast()) {
        toEof();
        a.bof = true;
        return;
      }
      --steps;
    }
    for (long i = 0; i < steps; ++i) {
      if (!t.goPrev()) {
        t.goFirst();
        toRecord(t.currentRec());
        a.bof = true;
        return;
      }
    }
    toRecord(t.currentRec());
    a.bof = false;
  });
  if (!ok) a.eof = !tf.positioned();
}

bool NtxOrders::seek(const Value& value, bool soft, bool last) {
  table::WorkArea& a = area();
  KeyTree& t = controlling_->tree();
  const uint32_t w = t.keyWidth();
  std::vector<uint8_t>& key = keyBuf_;
  key.assign(w, ' ');
  size_t len = w;
  bool comparable = true;
  if (value.isString() && t.shape().type == KeyType::Character) {
    len = std::min<size_t>(value.str().size(), w);
    std::memcpy(key.data(), value.str().data(), len);
  } else {
    comparable = encodeKey(value, t.shape(), key.data());
  }
  bool found = false;
  bool positioned = false;
  bool ok = guarded(&t, [&] {
    if (!comparable) return;
    found = t.seekFirstNotLess(key.data(), len);
    positioned = !t.atEnd();
    if (found && last) {
      // The last of the equal entries: walk over them, then one step back.
      while (t.goNext() && std::memcmp(t.currentKey(), key.data(), len) == 0) {
      }
      if (t.atEnd())
        t.goLast();
      else
        t.goPrev();
    }
  });
  if (!ok) found = positioned = false;
  if (found || (soft && positioned))
    toRecord(t.currentRec());
  else
    toEof();
  a.found = found;
  a.bof = a.table->recordCount() == 0;
  return found;
}

void NtxOrders::rebuild() {
  table::WorkArea& a = area();
  if (!a.table) return;
  if (a.table->shared()) {
    error::Error e =
        error::makeError("DBFNTX", error::kGenExclusive, kSubExclusive, 0, a.table->fileName());
    error::raise(e);
    return;
  }
  if (a.table->readOnly()) {
    error::Error e =
        error::makeError("DBFNTX", error::kGenReadOnly, kSubReadOnly, 0, a.table->fileName());
    error::raise(e);
    return;
  }
  a.table->leaveRecord();
  const bool was = controlOn_;
  controlOn_ = false;
  bool ok = true;
  for (auto& f : files_) {
    ok = guarded(&f->tree(), [&] { f->rebuild(); });
    if (!ok) break;
  }
  controlOn_ = was;
  if (!ok) return;
  a.found = false;
  goTop();
}

void NtxOrders::clear() {
  closeAll();
}

void NtxOrders::closeAll() {
  for (auto& f : files_) f->close();
  files_.clear();
  controlling_ = nullptr;
}

void NtxOrders::closeNamed(const std::string& fileName) {
  const std::string want = rt::upper(fileName);
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (rt::upper((*it)->fileName()) == want) {
      if (controlling_ == it->get()) controlling_ = nullptr;
      (*it)->close();
      files_.erase(it);
      return;
    }
  }
}

void NtxOrders::adoptOnly(std::unique_ptr<IndexFile> f) {
  closeAll();
  controlling_ = f.get();
  files_.push_back(std::move(f));
}

void NtxOrders::beforeRecordChange() {
  for (auto& f : files_) guarded(&f->tree(), [&] { f->noteOldKey(); });
}

void NtxOrders::afterRecordWrite(bool appended) {
  for (auto& f : files_) guarded(&f->tree(), [&] { f->recordWritten(appended); });
}

}  // namespace tallix::index
