#include "index/index_ops.h"

#include <cstring>
#include <optional>

#include "error/error.h"
#include "index/build_memo.h"
#include "index/index_file.h"
#include "index/key_sorter.h"
#include "prim/file.h"
#include "prim/open_retry.h"
#include "table/subcodes.h"
#include "table/table_file.h"

namespace tallix::index {

namespace {

void raiseCmd(error::Gen gencode, table::CmdSubcode subcode, std::string_view op) {
  error::Error e = error::makeError("DBCMD", gencode, subcode, 0, {}, op);
  error::raise(e);
}

std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// NR from "nr", WORD from "dir/word.ntx".
std::string orderNameOf(const std::string& file) {
  std::string s = file;
  size_t cut = s.find_last_of('/');
  if (cut != std::string::npos) s.erase(0, cut + 1);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.erase(dot);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.size() > 10) s.resize(10);
  return upperAscii(s);
}

// The table of an area as the build reads it.
class TableSource final : public KeySource {
 public:
  TableSource(int area, const KeyBlock& key, IndexFile& index)
      : area_(area), key_(key), index_(index), table_(table::areaAt(area).table.get()) {}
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
  void keyEncoded(const uint8_t* key) override {
    if (index_.keyField() >= 0) index_.narrowKeyFields(table_->rawRecord(), key);
  }

 private:
  table::TableFile& table() { return *table_; }
  int area_;
  const KeyBlock& key_;
  IndexFile& index_;
  table::TableFile* table_;  // the area's table, open for the whole build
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
        tree->endOperation();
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
  if (!encodeKey(v, tree_->shape(), out)) failNtx(33, kSubKeyType, fileName_);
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
  asBuilt_ = false;
  keyOfCurrent(scratch_.data());
  narrowKeyFields(scratch_.data());
  const uint32_t w = tree_->keyWidth();
  if (appended) {
    tree_->insert(scratch_.data(), rec);
  } else if (hadOld && std::memcmp(oldKey_.data(), scratch_.data(), w) != 0) {
    if (!tree_->remove(oldKey_.data(), rec)) failNtx(32, kSubCorrupt, fileName_);
    tree_->insert(scratch_.data(), rec);
  }
  tree_->endOperation();
}

void IndexFile::rebuild() {
  asBuilt_ = false;
  TableSource src(area_, key_, *this);
  prim::FileIdentity id;
  if (tree_->file()->identity(&id)) {
    // A file this process built and left as it was needs no build when the
    // keys are those it was built from.
    if (std::optional<BuiltIndex> known = buildMemo().find(id)) {
      KeyFingerprint inputs = fingerprintKeys(*tree_, src);
      if (inputs == known->inputs && tree_->adoptWritten(known->tree)) {
        inputs_ = inputs;
        asBuilt_ = true;
        return;
      }
    }
    buildMemo().forget(id);
  }
  tree_->reset();
  KeySorter sorter(*tree_, src);
  sorter.build();
  tree_->flush();
  inputs_ = sorter.inputs();
  asBuilt_ = true;
}

void IndexFile::abandon() {
  prim::PosFile* f = tree_->file();
  if (!f) return;
  prim::FileIdentity id;
  if (f->identity(&id)) buildMemo().forget(id);
  f->close();
}

void IndexFile::close() {
  prim::PosFile* f = tree_->file();
  if (!f) return;
  const bool written = guarded(tree_.get(), [&] {
    if (tree_->hasUnwritten()) tree_->flush();
  });
  const bool committed = f->commit();
  prim::FileIdentity id;
  if (f->identity(&id)) {
    if (written && committed && asBuilt_ && !tree_->hasUnwritten())
      buildMemo().record(BuiltIndex{id, inputs_, tree_->state()});
    else
      buildMemo().forget(id);
  }
  f->close();
}

// ---- NtxOrders ----

// Only reached when the run ends while the area's table is being closed:
// what can still be written is written, without raising anything.
NtxOrders::~NtxOrders() {
  for (auto& f : files_) {
    f->tree().flushQuietly();
    f->tree().file()->close();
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
    error::Error e = error::makeError("DBFNTX", 37, kSubExclusive, 0, a.table->fileName());
    error::raise(e);
    return;
  }
  if (a.table->readOnly()) {
    error::Error e = error::makeError("DBFNTX", 39, kSubReadOnly, 0, a.table->fileName());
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
  const std::string want = upperAscii(fileName);
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (upperAscii((*it)->fileName()) == want) {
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

// ---- Operations ----

void DBCREATEINDEX(const Value& file, const Value& keyText, const KeyBlock& key,
                   const Value& unique) {
  error::CallLevel level("DBCREATEINDEX");
  ORDCREATE(file, Value(), keyText, key, unique);
}

void ORDCREATE(const Value& file, const Value& order, const Value& keyText, const KeyBlock& key,
               const Value& unique) {
  error::CallLevel level("ORDCREATE");
  const int number = table::currentAreaNumber();
  table::WorkArea& a = table::currentArea();
  if (!a.table) {
    raiseCmd(error::kGenNoTable, table::kCmdNoTable, "ORDCREATE");
    return;
  }
  const bool noFile = !file.isString() || file.str().empty();
  const bool noOrder = !order.isString() || order.str().empty();
  if ((noFile && noOrder) || !keyText.isString() || !key) {
    raiseCmd(error::kGenArgument, table::kCmdArgIndex, "ORDCREATE");
    return;
  }
  const bool isUnique = unique.isLogical() && unique.asLogical();
  table::TableFile& tf = *a.table;
  tf.leaveRecord();

  // The key's shape from its value on the blank record.
  const uint32_t remembered = tf.recNo();
  tf.goTo(tf.recordCount() + 1);
  Value blank = table::withArea(number, key);
  KeyShape shape;
  if (!keyShapeOf(blank, &shape)) {
    tf.goTo(remembered);
    error::Error e = error::makeError("DBFNTX", error::kGenDataType, kSubKeyType);
    error::raise(e);
    return;
  }
  if (shape.width == 0) {
    tf.goTo(remembered);
    error::Error e = error::makeError("DBFNTX", error::kGenDataWidth, kSubKeyType);
    error::raise(e);
    return;
  }
  tf.goTo(remembered);

  const std::string given = noFile ? order.str() : file.str();
  const std::string name = prim::completeName(given, ".ntx");
  NtxOrders* orders = ordersOf(a);
  if (orders) orders->closeNamed(name);

  // An existing file is opened as it is, so the build writes only the pages
  // that differ from its bytes; otherwise create it, retrying as the handler
  // asks (a failed open leaves nothing behind, and the create then fails or
  // succeeds exactly as it would alone).
  prim::OpenResult r = prim::fileEnv().extOpen(name, ".ntx", prim::Access::ReadWrite,
                                               prim::Share::Exclusive, prim::CreateMode::Open);
  // The error shows the name of the first failed create on every retry.
  if (!r.file) {
    error::Error ce = error::makeError("DBFNTX", error::kGenCreate, kSubCreate,
                                       error::kCanRetry | error::kCanDefault);
    r = prim::extOpenRetrying(ce, name, ".ntx", prim::Access::ReadWrite, prim::Share::Exclusive,
                              prim::CreateMode::Truncate, prim::ShownName::FirstFailure, name);
    if (!r.file) return;
  }
  const std::string fileName = r.name.empty() ? name : r.name;
  auto tree =
      std::make_unique<KeyTree>(std::move(r.file), fileName, shape, keyText.str(), isUnique);
  auto index = std::make_unique<IndexFile>(number, fileName, orderNameOf(given), keyText.str(), key,
                                           std::move(tree));

  // Build with the controlling order switched off, so the walk is in record order.
  if (orders) orders->setControlOn(false);
  struct Restore {
    NtxOrders* o;
    ~Restore() {
      if (o) o->setControlOn(true);
    }
  } restore{orders};
  bool built = true;
  try {
    index->rebuild();
  } catch (const IndexFailure&) {
    built = false;
  }
  if (!built) {
    index->abandon();
    if (a.table) a.table->goTo(remembered);
    return;
  }
  restore.o = nullptr;
  if (!a.orders) {
    a.orders = std::make_unique<NtxOrders>(number);
    orders = ordersOf(a);
  } else {
    orders->setControlOn(true);
  }
  orders->adoptOnly(std::move(index));
  a.table->setHooks(orders);
  a.found = false;
  orders->goTop();
}

Value DBSEEK(const Value& value, const Value& soft, const Value& last) {
  error::CallLevel level("DBSEEK");
  table::WorkArea& a = table::currentArea();
  if (!a.table) {
    raiseCmd(error::kGenNoTable, table::kCmdNoTable, "DBSEEK");
    return Value();
  }
  if (value.isNil()) {
    raiseCmd(error::kGenArgument, table::kCmdArgValue, "DBSEEK");
    return Value();
  }
  const bool isSoft = soft.isLogical() && soft.asLogical();
  const bool isLast = last.isLogical() && last.asLogical();
  a.table->leaveRecord();
  NtxOrders* orders = ordersOf(a);
  if (!orders || !orders->hasControlling()) {
    error::Error e =
        error::makeError("DBFNTX", error::kGenNotIndexed, kSubNotIndexed, error::kCanDefault);
    error::raise(e);
    a.found = false;
    return Value::logical(false);
  }
  return Value::logical(orders->seek(value, isSoft, isLast));
}

}  // namespace tallix::index
