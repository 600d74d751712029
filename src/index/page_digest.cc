#include "index/page_digest.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "index/ntx_format.h"
#include "os/task_group.h"

namespace tallix::index {

namespace {

constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;
constexpr int kWords = 147;  // 146 words of 7 bytes and one of the last 2

uint64_t mulMod(uint64_t x, uint64_t y) {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  uint64_t r = (static_cast<uint64_t>(p) & kPrime) + static_cast<uint64_t>(p >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}

// x below 2^125, reduced modulo 2^61 - 1.
uint64_t reduce(unsigned __int128 x) {
  const uint64_t low = static_cast<uint64_t>(x) & kPrime;
  const uint64_t high = static_cast<uint64_t>(x >> 61);  // below 2^64
  uint64_t r = low + (high & kPrime) + (high >> 61);     // below 2^62 + 8
  r = (r & kPrime) + (r >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}

uint64_t powMod(uint64_t x, uint64_t e) {
  uint64_t r = 1;
  for (; e; e >>= 1) {
    if (e & 1) r = mulMod(r, x);
    x = mulMod(x, x);
  }
  return r;
}

// The two pairs (a, r), each in [2, 2^61 - 2], and the powers of a a page's
// words are multiplied with: pow[i] = a^(146 - i), lead = a^147.
struct Keys {
  uint64_t ra, rb;
  uint64_t powA[kWords], powB[kWords];
  uint64_t leadA, leadB;
};

const Keys& keys() {
  static const Keys k = [] {
    std::random_device rd;
    auto draw = [&] {
      const uint64_t x = (uint64_t{rd()} << 32) ^ rd();
      return 2 + x % (kPrime - 3);
    };
    Keys r{};
    const uint64_t a = draw(), b = draw();
    r.ra = draw();
    r.rb = draw();
    r.powA[kWords - 1] = r.powB[kWords - 1] = 1;
    for (int i = kWords - 2; i >= 0; --i) {
      r.powA[i] = mulMod(r.powA[i + 1], a);
      r.powB[i] = mulMod(r.powB[i + 1], b);
    }
    r.leadA = mulMod(r.powA[0], a);
    r.leadB = mulMod(r.powB[0], b);
    return r;
  }();
  return k;
}

uint64_t addMod(uint64_t x, uint64_t y) {
  const uint64_t s = x + y;
  return s >= kPrime ? s - kPrime : s;
}

}  // namespace

void FileDigest::add(const PageTerm& t) {
  sum.a = addMod(sum.a, t.a);
  sum.b = addMod(sum.b, t.b);
  ++pages;
}

void FileDigest::remove(const PageTerm& t) {
  sum.a = addMod(sum.a, kPrime - t.a);
  sum.b = addMod(sum.b, kPrime - t.b);
  --pages;
}

bool FileDigest::operator==(const FileDigest& o) const {
  return sum == o.sum && pages == o.pages && readBack.size() == o.readBack.size() &&
         std::equal(readBack.begin(), readBack.end(), o.readBack.begin(),
                    [](const ReadBack& x, const ReadBack& y) {
                      return x.page == y.page && x.term == y.term;
                    });
}

PageHasher::PageHasher() {
  keys();
}

PageTerm PageHasher::term(uint64_t offset, const uint8_t* page) {
  static const Keys& k = keys();
  const uint64_t j = offset / kPageSize;
  if (j == at_ + 1) {
    ra_ = mulMod(ra_, k.ra);
    rb_ = mulMod(rb_, k.rb);
  } else if (j != at_) {
    ra_ = powMod(k.ra, j);
    rb_ = powMod(k.rb, j);
  }
  at_ = j;
  constexpr uint64_t kMask = (uint64_t{1} << 56) - 1;
  unsigned __int128 sa = k.leadA, sb = k.leadB;
  for (int i = 0; i < kWords - 1; ++i) {
    uint64_t w;
    std::memcpy(&w, page + 7 * i, 8);  // the last word's read ends at byte 1022
    w &= kMask;
    sa += static_cast<unsigned __int128>(w) * k.powA[i];
    sb += static_cast<unsigned __int128>(w) * k.powB[i];
  }
  const uint64_t last = page[kPageSize - 2] | uint64_t{page[kPageSize - 1]} << 8;
  sa += last;
  sb += last;
  return PageTerm{mulMod(reduce(sa), ra_), mulMod(reduce(sb), rb_)};
}

namespace {

// What one part of the file sums up to; false when its bytes could not all
// be read or a page read back does not hold what the build read.
bool scanPart(os::PosFile& file, uint64_t from, uint64_t to,
              const std::vector<FileDigest::ReadBack>& readBack, FileDigest* out) {
  constexpr size_t kChunk = 256 * 1024;  // a multiple of the page size
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  PageHasher hasher;
  auto nextRead = std::lower_bound(readBack.begin(), readBack.end(), from / kPageSize,
                                   [](const auto& r, uint64_t page) { return r.page < page; });
  for (uint64_t at = from; at < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to - at));
    if (file.readAt(buf.get(), n, at) != n) return false;
    for (size_t i = 0; i < n; i += kPageSize) {
      const PageTerm t = hasher.term(at + i, buf.get() + i);
      out->add(t);
      for (; nextRead != readBack.end() && nextRead->page == (at + i) / kPageSize; ++nextRead)
        if (!(nextRead->term == t)) return false;
    }
    at += n;
  }
  return true;
}

}  // namespace

// The file is read in parts side by side, each through a reader of its own,
// of at least kPartPages each; the parts' sums add up to the file's.
bool fileHoldsDigest(os::PosFile& file, uint64_t size, const FileDigest& digest) {
  if (size != digest.pages * kPageSize) return false;
  std::vector<FileDigest::ReadBack> readBack = digest.readBack;
  std::sort(readBack.begin(), readBack.end(),
            [](const auto& x, const auto& y) { return x.page < y.page; });
  if (!std::all_of(readBack.begin(), readBack.end(),
                   [&](const auto& r) { return r.page < digest.pages; }))
    return false;
  constexpr uint64_t kPartPages = 1024;  // the least a part reads: 1 MB
  const unsigned most = os::workersFor(3) + 1;
  std::vector<std::unique_ptr<os::PosFile>> readers;
  while (readers.size() + 1 < most && (readers.size() + 1) * kPartPages < digest.pages) {
    std::unique_ptr<os::PosFile> r = file.openReader();
    if (!r) break;
    readers.push_back(std::move(r));
  }
  const uint32_t parts = static_cast<uint32_t>(readers.size() + 1);
  const uint64_t partPages = (digest.pages + parts - 1) / parts;
  std::vector<FileDigest> sums(parts);
  std::unique_ptr<bool[]> read(new bool[parts]());
  {
    os::TaskGroup group(parts - 1);
    group.runParts(parts, [&](uint32_t i) {
      const uint64_t from = std::min(digest.pages, i * partPages) * kPageSize;
      const uint64_t to = std::min(digest.pages, (i + 1) * partPages) * kPageSize;
      read[i] = scanPart(i == 0 ? file : *readers[i - 1], from, to, readBack, &sums[i]);
    });
  }
  FileDigest found;
  for (uint32_t i = 0; i < parts; ++i) {
    if (!read[i]) return false;
    found.add(sums[i].sum);
  }
  uint8_t past = 0;  // and the file ends there
  return found.sum == digest.sum && file.readAt(&past, 1, size) == 0;
}

}  // namespace tallix::index
