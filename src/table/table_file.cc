#include "table/table_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "error/error.h"
#include "rt/strings.h"
#include "table/field_codec.h"
#include "table/record_block.h"
#include "table/record_file.h"
#include "table/subcodes.h"
#include "table/used_hints.h"

namespace tallix::table {

namespace {

// Serials of opened and created tables, counted up for the whole process.
uint64_t g_lastSerial = 0;

// Content numbers (see ContentStamp), drawn for the whole process.
uint64_t g_lastToken = 0;

uint64_t newToken() {
  return ++g_lastToken;
}

CloseWatch* g_closeWatch = nullptr;

// Memory on a cache line of its own, for the record buffer: its fills and
// copies (the hot loops' every record) then cost the same wherever the heap
// would have put it.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  CacheLineAllocator() = default;
  template <class U>
  explicit CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kLine); }
  bool operator==(const CacheLineAllocator&) const = default;
};

}  // namespace

struct TableFile::Impl {
  // Where the current record stands (the changed states last).
  enum class State : uint8_t {
    End,       // the end-of-file position (count + 1): `rec` is a blank buffer
    Unread,    // an existing record, not loaded yet
    Read,      // loaded, no change begun
    Changed,   // loaded and changed, not yet written
    Appended,  // added at the end and not yet written
  };

  RecordFile file;  // header, layout, count, record I/O, the read-ahead block
  std::vector<FieldSpec> fields;
  ContentStamp stamp;
  RecordHooks* hooks = nullptr;

  // The current record. `rec` holds its bytes once loaded: buf, or its place
  // in the read-ahead block. Changes are made where the bytes are, so a
  // changed record of the block is written from the block.
  State state = State::End;
  uint32_t recNo = 1;
  uint8_t* rec = nullptr;
  std::vector<uint8_t, CacheLineAllocator<uint8_t>> buf;

  KnownBytes known;  // handed over by goToKnowing
  UsedHints hints;   // of the widest C field (used_hints.h)

  bool positioned() const { return state != State::End; }
  bool loaded() const { return state != State::Unread; }
  bool changed() const { return state >= State::Changed; }
  bool isField(int field) const { return field >= 0 && static_cast<size_t>(field) < fields.size(); }
  const FieldSpec& spec(int field) const { return fields[static_cast<size_t>(field)]; }
  RecordBlock& block() { return file.block(); }
  error::Answer fail(error::Gen gencode, DbfSubcode subcode, unsigned flags = 0,
                     std::string_view filename = {}, std::string_view operation = {}) {
    return file.fail(gencode, subcode, flags, filename, operation, 0);
  }

  // The end-of-file position: record count + 1, blank buffer.
  void toEof() {
    known.forget();
    recNo = file.count() + 1;
    std::fill(buf.begin(), buf.end(), ' ');
    rec = buf.data();
    state = State::End;
  }

  void setPosition(uint32_t n) {
    known.forget();
    if (n < 1 || n > file.count()) {
      toEof();
      return;
    }
    recNo = n;
    state = State::Unread;
  }

  // The bytes of field f of the current record without loading it, when
  // goToKnowing handed them over; null otherwise.
  const uint8_t* knownBytes(int f) const { return loaded() ? nullptr : known.of(f); }

  // Loads the current record when the buffer does not hold it yet.
  bool load() {
    if (loaded()) return true;
    const bool walking = block().loads(recNo);
    if (block().holds(recNo)) {
      rec = block().at(recNo);
    } else if (!file.shared() && walking && writeBack() && file.fillBlock(recNo)) {
      // A walk in record order reads the records from this one on in one
      // block (a short read keeps nothing).
      rec = block().at(recNo);
    } else {
      rec = buf.data();
      if (!file.read(recNo, rec)) return false;
    }
    state = State::Read;
    return true;
  }

  // The covered field of the current record is blank from `from` on.
  void setHint(int field, size_t from) {
    if (positioned() && hints.covers(field)) hints.set(recNo, from);
  }
  // Field `field` of the current record made `bytes` cut or blank-padded to
  // its length.
  void fill(int field, std::string_view bytes) {
    const FieldSpec& f = spec(field);
    const size_t k = std::min<size_t>(bytes.size(), f.length);
    uint8_t* dst = rec + f.offset;
    if (k > 0) std::memcpy(dst, bytes.data(), k);
    std::memset(dst + k, ' ', f.length - k);
    setHint(field, k);
  }
  // True when C field `field` of the loaded record holds `bytes` cut or
  // padded to its length already.
  bool holdsAlready(int field, std::string_view bytes) {
    const FieldSpec& f = spec(field);
    const size_t k = std::min<size_t>(bytes.size(), f.length);
    const char* at = reinterpret_cast<const char*>(rec) + f.offset;
    // Past the hint the field is blank already.
    const size_t blankFrom = hints.covers(field) ? hints.blankFrom(recNo) : f.length;
    if ((k > 0 && std::memcmp(at, bytes.data(), k) != 0) ||
        (blankFrom > k && !rt::trim(std::string_view(at + k, blankFrom - k)).empty()))
      return false;
    if (blankFrom > k) setHint(field, k);
    return true;
  }

  // The block's changed records written (raised on failure).
  bool writeBack() { return !block().hasChanges() || writeBackBlock(); }
  bool writeBackBlock() {
    return file.writeBack([&](uint32_t first, uint32_t last) {
      for (uint32_t n = first; n <= last; ++n) hints.forget(n);
    });
  }

  // Records are about to change.
  void changing() {
    stamp.token = file.shared() ? 0 : newToken();
    stamp.asFound = false;
  }

  // Writes the current record when changed (a record changed in the block
  // goes out with the block's other changes).
  bool leave() {
    if (!changed()) return true;
    const bool appended = state == State::Appended;
    if (!appended && block().isAt(recNo, rec)) {
      block().markChanged(recNo);
      state = State::Read;
      if (hooks) hooks->afterRecordWrite(false);
      return true;
    }
    if (!writeBack()) return false;
    const bool put = file.write(recNo, rec);
    state = State::Read;
    if (!put) {
      block().drop();
      hints.forget(recNo);
      // An appended record that did not reach the file is dropped, so that the
      // header written at close counts only the records the file holds.
      if (appended) {
        file.droppedLast();
        hints.droppedLast();
        toEof();
      }
      file.writeError();
      return false;
    }
    if (rec == buf.data()) block().written(recNo, buf.data());
    if (appended) file.headerDue();
    if (hooks) hooks->afterRecordWrite(appended);
    return true;
  }

  // The first change of a positioned record: load it, let the index side note
  // its keys, mark it changed. False when the record cannot be changed: a
  // read-only table, or a shared one, which takes no change (this system
  // locks no record); raised.
  bool beginChange() {
    if (file.readOnly()) {
      fail(error::kGenReadOnly, kDbfReadOnly);
      return false;
    }
    if (!positioned() || !load()) return false;
    if (changed()) return true;
    if (file.shared()) {
      fail(error::kGenLockRequired, kDbfLockRequired);
      return false;
    }
    if (hooks) hooks->beforeRecordChange();
    changing();
    state = State::Changed;
    return true;
  }

  // The layout known (created or read): the buffers and caches set up.
  void laidOut() {
    buf.assign(file.recordLength(), ' ');
    if (!file.shared()) hints.setUp(fields, file.count());
  }
};

TableFile::TableFile() : impl_(std::make_unique<Impl>()) {}

TableFile::~TableFile() {
  if (isOpen()) {
    impl_->file.quiet();
    close();
  }
}

std::unique_ptr<TableFile> TableFile::create(const std::string& name,
                                             const std::vector<FieldSpec>& fields) {
  std::unique_ptr<TableFile> t(new TableFile());
  Impl& m = *t->impl_;
  // The layout is checked before the file is created, so that a refused
  // structure never empties an existing file.
  uint32_t recLen = 1;
  switch (dbf::layoutForCreate(fields, m.fields, recLen)) {
    case dbf::LayoutFault::None:
      break;
    case dbf::LayoutFault::Type:
      m.fail(error::kGenCreate, kDbfType, 0, name);
      return nullptr;
    case dbf::LayoutFault::Width:
      m.fail(error::kGenCreate, kDbfWidth, 0, name);
      return nullptr;
  }
  if (!m.file.create(name, m.fields, recLen)) return nullptr;
  t->serial_ = ++g_lastSerial;
  m.stamp.token = newToken();
  m.laidOut();
  m.toEof();
  return t;
}

std::unique_ptr<TableFile> TableFile::open(const std::string& name, bool shared, bool readOnly) {
  return openWith(name, shared, readOnly, shared ? os::Share::DenyNone : os::Share::Exclusive);
}

std::unique_ptr<TableFile> TableFile::openUnlocked(const std::string& name) {
  return openWith(name, true, true, os::Share::Unlocked);
}

std::unique_ptr<TableFile> TableFile::openWith(const std::string& name, bool shared, bool readOnly,
                                               os::Share share) {
  std::unique_ptr<TableFile> t(new TableFile());
  Impl& m = *t->impl_;
  if (!m.file.open(name, shared, readOnly, share, m.fields)) return nullptr;
  t->serial_ = ++g_lastSerial;
  if (!shared) {
    m.stamp.token = newToken();
    m.stamp.asFound = m.file.identity(&m.stamp.found);
  }
  m.laidOut();
  m.setPosition(1);
  return t;
}

const std::string& TableFile::fileName() const {
  return impl_->file.name();
}
const std::vector<FieldSpec>& TableFile::fields() const {
  return impl_->fields;
}

int TableFile::fieldIndex(std::string_view name) const {
  name = rt::trim(name);
  for (size_t i = 0; i < impl_->fields.size(); ++i) {
    const std::string& f = impl_->fields[i].name;
    if (f.size() != name.size()) continue;
    size_t k = 0;
    while (k < f.size() && f[k] == rt::upperChar(name[k])) ++k;
    if (k == f.size()) return static_cast<int>(i);
  }
  return -1;
}

uint32_t TableFile::recordCount() const {
  return impl_->file.count();
}
uint32_t TableFile::recordLength() const {
  return impl_->file.recordLength();
}
uint32_t TableFile::headerLength() const {
  return impl_->file.headerLength();
}
bool TableFile::shared() const {
  return impl_->file.shared();
}
bool TableFile::readOnly() const {
  return impl_->file.readOnly();
}
uint32_t TableFile::recNo() const {
  return impl_->recNo;
}
bool TableFile::positioned() const {
  return impl_->positioned();
}

bool TableFile::goTo(uint32_t n) {
  Impl& m = *impl_;
  if (!m.leave()) return false;
  if (!m.block().holds(n) && !m.writeBack()) return false;
  m.setPosition(n);
  // A record of the read-ahead block is current at once: the block holds the
  // record as the table does, so this is what its first read would load.
  if (m.positioned() && m.block().holds(n)) {
    m.rec = m.block().at(n);
    m.block().loads(n);
    m.state = Impl::State::Read;
  }
  return true;
}

bool TableFile::leaveRecord() {
  return impl_->leave();
}

bool TableFile::goToKnowing(uint32_t n, int field, const uint8_t* bytes) {
  Impl& m = *impl_;
  // The copy is read only while the record is not loaded, which a changed
  // record always is.
  const bool take = !m.file.shared() && m.isField(field);
  if (take) m.known.take(bytes, m.spec(field).length);
  if (!m.leave()) return false;
  if (!m.block().holds(n) && !m.writeBack()) return false;
  m.setPosition(n);
  if (m.positioned() && take) m.known.holdFor(field);
  return true;
}

Value TableFile::getValue(int field) {
  Impl& m = *impl_;
  if (!m.isField(field)) return Value();
  const FieldSpec& f = m.spec(field);
  const uint8_t* at = m.knownBytes(field);
  if (!at) {
    m.load();
    at = m.rec + f.offset;
  }
  std::string_view bytes(reinterpret_cast<const char*>(at), f.length);
  switch (f.type) {
    case 'N':
    case 'F':
      return decodeNumber(bytes, f.length, f.decimals);
    case 'L': {
      char c = bytes.empty() ? ' ' : bytes[0];
      return Value::logical(c == 'T' || c == 't' || c == 'Y' || c == 'y');
    }
    default:
      return Value::string(bytes);
  }
}

bool TableFile::putValue(int field, const Value& v) {
  Impl& m = *impl_;
  if (!m.isField(field)) return false;
  if (!m.positioned()) return true;
  if (!m.beginChange()) return false;
  const FieldSpec& f = m.spec(field);
  uint8_t* dst = m.rec + f.offset;
  bool numeric = f.type == 'N' || f.type == 'F';
  bool kindOk = numeric ? v.isNumber() : (f.type == 'L' ? v.isLogical() : v.isString());
  if (!kindOk) {
    return m.fail(error::kGenDataType, kDbfType, error::kCanDefault, {}, f.name) ==
           error::Answer::Default;
  }
  if (numeric) {
    std::string text;
    bool fits = encodeNumber(v, f.length, f.decimals, text);
    std::memcpy(dst, text.data(), f.length);
    if (!fits)
      return m.fail(error::kGenDataWidth, kDbfWidth, error::kCanDefault, {}, f.name) ==
             error::Answer::Default;
  } else if (f.type == 'L') {
    if (f.length > 0) dst[0] = v.asLogical() ? 'T' : 'F';
  } else {
    m.fill(field, v.str());
  }
  return true;
}

bool TableFile::putString(int field, std::string_view bytes) {
  Impl& m = *impl_;
  // Not a C field, or no record: nothing to put (nothing raised).
  if (!m.isField(field) || m.spec(field).type != 'C' || !m.positioned()) return false;
  // A record changed already (appended, say): the change has begun, nothing
  // to tell.
  if (m.changed()) {
    m.fill(field, bytes);
    return true;
  }
  // A table that takes no change: beginChange raises the refusal (false).
  if (m.file.readOnly() || m.file.shared()) return m.beginChange();
  // An unchanged record: equal bytes leave it as it is.
  if (!m.load()) return false;  // raised, as the change would have
  if (m.holdsAlready(field, bytes)) return true;
  if (!m.beginChange()) return false;
  m.fill(field, bytes);
  return true;
}

std::string_view TableFile::fieldBytes(int field) {
  Impl& m = *impl_;
  if (!m.isField(field)) return {};
  const FieldSpec& f = m.spec(field);
  if (m.loaded())
    return std::string_view(reinterpret_cast<const char*>(m.rec) + f.offset, f.length);
  if (const uint8_t* at = m.knownBytes(field))
    return std::string_view(reinterpret_cast<const char*>(at), f.length);
  m.load();
  return std::string_view(reinterpret_cast<const char*>(m.rec) + f.offset, f.length);
}

uint8_t* TableFile::changeField(int field, size_t within) {
  Impl& m = *impl_;
  if (!m.isField(field)) return nullptr;
  const FieldSpec& f = m.spec(field);
  if (f.type != 'C' || !m.positioned() || !m.beginChange()) return nullptr;
  if (m.hints.covers(field)) m.hints.widen(m.recNo, std::min<size_t>(within, f.length));
  return m.rec + f.offset;
}

std::string_view TableFile::fieldUsed(int field) {
  Impl& m = *impl_;
  std::string_view all = fieldBytes(field);
  if (!m.positioned() || !m.hints.covers(field)) return rt::trim(all);
  // What is found here holds for the record as the table holds it: kept.
  std::string_view used = rt::trim(all.substr(0, m.hints.blankFrom(m.recNo)));
  m.hints.set(m.recNo, used.size());
  return used;
}

bool TableFile::deleted() {
  Impl& m = *impl_;
  if (!m.positioned()) return false;
  m.load();
  return m.rec[0] == dbf::kDeleted;
}

bool TableFile::markDeleted() {
  Impl& m = *impl_;
  if (!m.positioned()) return true;
  if (!m.beginChange()) return false;
  m.rec[0] = dbf::kDeleted;
  return true;
}

bool TableFile::append() {
  Impl& m = *impl_;
  if (!m.leave() || !m.writeBack()) return false;
  if (m.file.readOnly()) {
    m.fail(error::kGenReadOnly, kDbfReadOnly);
    return false;
  }
  std::fill(m.buf.begin(), m.buf.end(), ' ');
  m.rec = m.buf.data();
  m.known.forget();
  m.changing();
  m.file.added();
  m.hints.appended();
  m.recNo = m.file.count();
  m.state = Impl::State::Appended;
  return true;
}

const uint8_t* TableFile::rawRecord() {
  impl_->load();
  return impl_->rec;
}

bool TableFile::putRawRecord(const uint8_t* rec) {
  Impl& m = *impl_;
  if (!m.positioned()) return true;
  if (!m.beginChange()) return false;
  std::memcpy(m.rec, rec, m.file.recordLength());
  m.hints.forget(m.recNo);
  return true;
}

bool TableFile::compact() {
  Impl& m = *impl_;
  if (m.file.readOnly()) {
    m.fail(error::kGenReadOnly, kDbfReadOnly, 0, m.file.name());
    return false;
  }
  if (m.file.shared()) {
    m.fail(error::kGenExclusive, kDbfExclusive, 0, m.file.name());
    return false;
  }
  if (!m.leave() || !m.writeBack()) return false;
  m.changing();
  m.block().drop();
  const bool ok = m.file.compact(m.hints);
  m.setPosition(1);
  return ok;
}

bool TableFile::close() {
  Impl& m = *impl_;
  if (!m.file.isOpen()) return false;
  bool ok = m.leave();
  ok = m.writeBack() && ok;
  ok = m.file.finish(ok);
  os::FileIdentity id;
  if (g_closeWatch && m.file.identity(&id)) g_closeWatch->tableClosed(m.stamp, id, ok);
  m.file.close();
  m.buf.clear();
  m.buf.shrink_to_fit();
  m.rec = m.buf.data();
  if (m.positioned()) m.state = Impl::State::Unread;
  m.fields.clear();
  m.hints.clear();
  m.hooks = nullptr;
  serial_ = 0;
  return ok;
}

ContentStamp TableFile::contentStamp() const {
  return impl_->stamp;
}

void watchTableCloses(CloseWatch* watch) {
  g_closeWatch = watch;
}

bool TableFile::isOpen() const {
  return impl_->file.isOpen();
}

uint32_t TableFile::readRecords(uint32_t first, uint32_t count, uint8_t* dst) {
  Impl& m = *impl_;
  // A changed record reaches the file first, so that the records read are
  // those the table holds.
  if (!m.leave() || !m.writeBack()) return 0;
  return m.file.readRecords(first, count, dst);
}

std::unique_ptr<RecordReader> TableFile::recordReader() {
  Impl& m = *impl_;
  if (m.file.shared() || !m.leave() || !m.writeBack()) return nullptr;
  return m.file.reader();
}

void TableFile::setCurrentFrom(uint32_t n, const uint8_t* rec) {
  Impl& m = *impl_;
  m.leave();
  m.writeBack();
  m.setPosition(n);
  if (!m.positioned()) return;
  std::memcpy(m.buf.data(), rec, m.buf.size());
  m.rec = m.buf.data();
  m.state = Impl::State::Read;
}

void TableFile::setHooks(RecordHooks* hooks) {
  impl_->hooks = hooks;
}

}  // namespace tallix::table
