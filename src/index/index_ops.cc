#include "index/index_ops.h"

#include "error/error.h"
#include "index/index_file.h"
#include "os/file.h"
#include "rt/open_retry.h"
#include "rt/strings.h"
#include "table/subcodes.h"
#include "table/table_file.h"
#include "table/workarea.h"

namespace tallix::index {

namespace {

// NR from "nr", WORD from "dir/word.ntx".
std::string orderNameOf(const std::string& file) {
  std::string s = file;
  size_t cut = s.find_last_of('/');
  if (cut != std::string::npos) s.erase(0, cut + 1);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.erase(dot);
  s.resize(rt::trim(s).size());
  if (s.size() > 10) s.resize(10);
  return rt::upper(s);
}

// The key's shape from its value on the blank record of `tf` (area `number`
// current), the table left on the record it was on. False, after raising a
// data type error (DBFNTX 33/1026) for a value no key can hold or a data
// width error for an empty one.
bool keyShapeOnBlank(table::TableFile& tf, int number, const KeyBlock& key, KeyShape* shape) {
  const uint32_t remembered = tf.recNo();
  tf.goTo(tf.recordCount() + 1);
  Value blank = table::withArea(number, key);
  tf.goTo(remembered);
  if (!keyShapeOf(blank, shape)) {
    error::Error e = error::makeError("DBFNTX", error::kGenDataType, kSubKeyType);
    error::raise(e);
    return false;
  }
  if (shape->width == 0) {
    error::Error e = error::makeError("DBFNTX", error::kGenDataWidth, kSubKeyType);
    error::raise(e);
    return false;
  }
  return true;
}

// An existing file is opened as it is, so the build writes only the pages
// that differ from its bytes; otherwise it is created, retrying as the
// handler asks (a failed open leaves nothing behind, and the create then fails
// or succeeds exactly as it would alone). No file when the handler gave up.
os::OpenResult openOrCreate(const std::string& name) {
  os::OpenResult r = os::fileEnv().extOpen(name, ".ntx", os::Access::ReadWrite,
                                           os::Share::Exclusive, os::CreateMode::Open);
  if (r.file) return r;
  // The error shows the name of the first failed create on every retry.
  error::Error ce = error::makeError("DBFNTX", error::kGenCreate, kSubCreate,
                                     error::kCanRetry | error::kCanDefault);
  return rt::extOpenRetrying(ce, name, ".ntx", os::Access::ReadWrite, os::Share::Exclusive,
                             os::CreateMode::Truncate, rt::ShownName::FirstFailure, name);
}

// Makes the built `index` the area's only order, controlling, and moves to
// its first key. `orders` is the area's order side, if it has one.
void adopt(table::WorkArea& a, int number, NtxOrders* orders, std::unique_ptr<IndexFile> index) {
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

}  // namespace

void DBCREATEINDEX(const Value& file, const Value& keyText, const KeyBlock& key,
                   const Value& unique) {
  error::CallLevel level("DBCREATEINDEX");
  ORDCREATE(file, Value(), keyText, key, unique);
}

void ORDCREATE(const Value& file, const Value& order, const Value& keyText, const KeyBlock& key,
               const Value& unique) {
  error::CallLevel level("ORDCREATE");
  const int number = table::currentAreaNumber();
  table::WorkArea* inUse = table::areaInUse("ORDCREATE");
  if (!inUse) return;
  table::WorkArea& a = *inUse;
  const bool noFile = !file.isString() || file.str().empty();
  const bool noOrder = !order.isString() || order.str().empty();
  if ((noFile && noOrder) || !keyText.isString() || !key) {
    table::raiseCommand(error::kGenArgument, table::kCmdArgIndex, "ORDCREATE");
    return;
  }
  const bool isUnique = unique.isLogical() && unique.asLogical();
  table::TableFile& tf = *a.table;
  tf.leaveRecord();

  const uint32_t remembered = tf.recNo();
  KeyShape shape;
  if (!keyShapeOnBlank(tf, number, key, &shape)) return;

  const std::string given = noFile ? order.str() : file.str();
  const std::string name = os::completeName(given, ".ntx");
  NtxOrders* orders = ordersOf(a);
  if (orders) orders->closeNamed(name);

  os::OpenResult r = openOrCreate(name);
  if (!r.file) return;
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
  adopt(a, number, orders, std::move(index));
}

Value DBSEEK(const Value& value, const Value& soft, const Value& last) {
  error::CallLevel level("DBSEEK");
  table::WorkArea* inUse = table::areaInUse("DBSEEK");
  if (!inUse) return Value();
  table::WorkArea& a = *inUse;
  if (value.isNil()) {
    table::raiseCommand(error::kGenArgument, table::kCmdArgValue, "DBSEEK");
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
