/*
 * Turns values into key bytes whose unsigned byte order is the key order, and header state into
 * its page image. keyShapeOf() fixes type, width and decimals from one value, and encodeKey()
 * writes further values in that shape, so compareKeys() needs to know no types.
 */
#include "index/ntx_format.h"

#include <algorithm>
#include <cstring>

#include "error/error.h"
#include "rt/strings.h"

namespace tallix::index {

void failNtx(error::Gen gencode, NtxSubcode subcode, std::string_view file, int oscode) {
  error::Error e = error::makeError("DBFNTX", gencode, subcode, 0, file, {}, oscode);
  error::raise(e);
  // Reached when raise() returns; the throw ends the operation and keeps the [[noreturn]] promise.
  throw IndexFailure{};
}

uint16_t maxKeysFor(uint32_t w) {
  // An item costs W + 8 bytes plus its 2-byte slot entry, and one item beyond M is set aside for
  // the last child. At W 256, 1022 / 266 is 3, so M is 2.
  uint32_t m = 1022 / (w + 10) - 1;
  if (m % 2 == 1 && m > 2) --m;
  return static_cast<uint16_t>(m);
}

bool keyShapeOf(const Value& v, KeyShape* shape) {
  switch (v.kind()) {
    case Value::Kind::String:
      shape->type = KeyType::Character;
      shape->width = static_cast<uint32_t>(std::min<size_t>(v.str().size(), kMaxKeyWidth));
      shape->decimals = 0;
      return true;
    case Value::Kind::Number: {
      shape->type = KeyType::Numeric;
      uint32_t w = static_cast<uint32_t>(std::max(0, v.width()));
      uint32_t d = static_cast<uint32_t>(std::max(0, v.decimals()));
      // The fraction adds its digits and the point: width 10 with 2 decimals gives 13.
      if (!v.isInteger() && d > 0) w += d + 1;
      shape->width = std::min(w, kMaxKeyWidth);
      shape->decimals = d;
      return true;
    }
    case Value::Kind::Logical:
      shape->type = KeyType::Logical;
      shape->width = 1;
      shape->decimals = 0;
      return true;
    default:
      return false;
  }
}

std::string formatNumber(const Value& v, uint32_t width, uint32_t decimals) {
  if (v.isInteger() && decimals == 0) return rt::str(v.asInt(), width);
  return rt::str(v.asDouble(), width, decimals);
}

bool encodeKey(const Value& v, const KeyShape& shape, uint8_t* out) {
  const uint32_t w = shape.width;
  switch (shape.type) {
    case KeyType::Character: {
      if (!v.isString()) return false;
      size_t n = std::min<size_t>(v.str().size(), w);
      std::memcpy(out, v.str().data(), n);
      std::memset(out + n, ' ', w - n);
      return true;
    }
    case KeyType::Numeric: {
      if (!v.isNumber()) return false;
      std::string t = formatNumber(v, w, shape.decimals);
      size_t i = 0;
      while (i < t.size() && t[i] == ' ') t[i++] = '0';
      // At width 5, -12 becomes 00012 and then the bytes 2C 2C 2C 2B 2A: a larger magnitude gives
      // smaller bytes, and all digits fall below "0", so negatives sort before positives. The
      // asterisks of a number that does not fit pass unchanged.
      if (i < t.size() && t[i] == '-') {
        t[i] = '0';
        for (char& c : t)
          if (c >= '0' && c <= '9') c = static_cast<char>(0x5C - c);
      }
      std::memcpy(out, t.data(), w);
      return true;
    }
    case KeyType::Logical: {
      if (!v.isLogical()) return false;
      std::memset(out, 0, w);
      out[0] = v.asLogical() ? 'T' : 'F';
      return true;
    }
  }
  return false;
}

void writeHeaderImage(const NtxHeader& h, uint8_t* page) {
  std::memset(page, 0, kPageSize);
  put16(page + 0, 0x0006);
  put16(page + 2, h.version);
  put32(page + 4, h.root);
  put32(page + 8, h.nextFree);
  put16(page + 12, static_cast<uint16_t>(h.keyWidth + 8));
  put16(page + 14, h.keyWidth);
  put16(page + 16, h.keyDecimals);
  put16(page + 18, h.maxKeys);
  put16(page + 20, static_cast<uint16_t>(h.maxKeys / 2));
  std::memcpy(page + 22, h.keyText.data(), std::min<size_t>(h.keyText.size(), kMaxKeyText));
  page[278] = h.unique ? 1 : 0;
}

int compareKeys(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool exact) {
  size_t n = std::min(la, lb);
  if (n > 0) {
    int c = std::memcmp(a, b, n);
    if (c != 0) return c;
  }
  if (la > lb) return 1;
  // "AB" against "ABC" gives -1 when exact, else 0, so a short search key matches by prefix.
  if (la < lb && exact) return -1;
  return 0;
}

}  // namespace tallix::index
