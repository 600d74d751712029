#include "index/build_memo.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

#include "index/builder/key_collect.h"
#include "index/key_sorter.h"
#include "index/ntx_format.h"
#include "rt/strings.h"

namespace tallix::index {

namespace {

constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

uint64_t mulMod(uint64_t x, uint64_t y) {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  const uint64_t lo = static_cast<uint64_t>(p) & kPrime;
  const uint64_t hi = static_cast<uint64_t>(p >> 61);
  uint64_t r = lo + hi;
  if (r >= kPrime) r -= kPrime;
  return r;
}

struct Bases {
  uint64_t a, b;
};

// Two bases in [2, 2^61 - 2], drawn once.
const Bases& bases() {
  static const Bases b = [] {
    std::random_device rd;
    auto draw = [&] {
      const uint64_t x = (uint64_t{rd()} << 32) ^ rd();
      return 2 + x % (kPrime - 3);
    };
    Bases r{draw(), draw()};
    while (r.b == r.a) r.b = draw();
    return r;
  }();
  return b;
}

}  // namespace

KeyFingerprint::KeyFingerprint() {
  bases();
}

void KeyFingerprint::add(uint64_t word) {
  static const Bases& k = bases();
  a_ = mulMod(a_, k.a) + word;
  if (a_ >= kPrime) a_ -= kPrime;
  b_ = mulMod(b_, k.b) + word;
  if (b_ >= kPrime) b_ -= kPrime;
  ++count_;
}

// The bytes as 56-bit words (the last one zero-filled); every word is below
// the modulus, so different byte strings of one length are different word
// sequences.
void KeyFingerprint::addBytes(const uint8_t* p, size_t n) {
  while (n >= 7) {
    uint64_t w = 0;
    std::memcpy(&w, p, 7);
    add(w);
    p += 7;
    n -= 7;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    add(w);
  }
}

void KeyFingerprint::addParameters(std::string_view keyText, const KeyShape& shape, bool unique,
                                   uint64_t firstPage) {
  add(keyText.size());
  addBytes(reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size());
  add(static_cast<uint64_t>(shape.type));
  add(shape.width);
  add(shape.decimals);
  add(unique ? 1 : 0);
  add(firstPage & ((uint64_t{1} << 56) - 1));
}

void KeyFingerprint::addKey(const uint8_t* key, uint32_t w) {
  const size_t used = rt::trim(std::string_view(reinterpret_cast<const char*>(key), w)).size();
  // The first word holds the length (bits 48 to 55 and, for a key of 256
  // bytes or more, a word of its own before) and the first six bytes, so
  // that a short key is one word; the rest follows in words of seven bytes.
  // The words of one key can never be read as those of another split
  // differently.
  if (used > 255) add(used);
  const size_t head = std::min<size_t>(used, 6);
  uint64_t first = 0;
  std::memcpy(&first, key, head);
  add(first | (uint64_t{used & 255} << 48));
  addBytes(key + head, used - head);
}

// Compared only with fingerprints made the same way (a memo entry with a
// table's content number), never with one that holds keys.
void KeyFingerprint::addKeyField(uint32_t offset, uint32_t length) {
  add(offset);
  add(length);
}

KeyFingerprint startFingerprint(const KeyTree& tree, KeySource& src) {
  KeyFingerprint fp;
  const uint64_t first = buildTuning().firstPageOffset;
  fp.addParameters(tree.keyText(), tree.shape(), tree.unique(), first ? first : kPageSize);
  if (auto f = copiedField(tree, src)) fp.addKeyField(f->offset, f->length);
  return fp;
}

std::optional<BuildInputs> BuildMemo::tryTake(KeyTree& tree, KeySource& source,
                                              uint64_t tableToken) {
  os::FileIdentity id;
  if (!tree.pager().file()->identity(&id)) return std::nullopt;
  // A file this process built and left as it was needs no build when the
  // keys are those it was built from.
  if (std::optional<BuiltIndex> known = find(id); known && known->inputs.tableToken == tableToken) {
    KeyFingerprint keys = fingerprintKeys(tree, source);
    if (keys == known->inputs.keys &&
        fileHoldsDigest(*tree.pager().file(), id.size, known->digest) &&
        tree.adoptWritten(known->tree, known->digest))
      return BuildInputs{keys, tableToken};
  }
  forget(id);
  return std::nullopt;
}

void BuildMemo::recordClose(const KeyTree& tree, const BuildInputs* asBuilt) {
  os::FileIdentity id;
  if (!tree.pager().file()->identity(&id)) return;
  forget(id);
  const FileDigest* digest = tree.pager().builtDigest();
  if (asBuilt && !tree.pager().hasUnwritten() && digest)
    record(BuiltIndex{id, *asBuilt, tree.pager().state(), *digest});
}

void BuildMemo::forgetFile(os::PosFile& file) {
  os::FileIdentity id;
  if (file.identity(&id)) forget(id);
}

std::optional<BuiltIndex> BuildMemo::find(const os::FileIdentity& file) const {
  for (const BuiltIndex& b : built_)
    if (b.file == file) return b;
  return std::nullopt;
}

void BuildMemo::record(const BuiltIndex& built) {
  forget(built.file);
  built_.push_back(built);
}

void BuildMemo::forget(const os::FileIdentity& file) {
  std::erase_if(built_, [&](const BuiltIndex& b) {
    return b.file.device == file.device && b.file.inode == file.inode;
  });
}

BuildMemo& buildMemo() {
  static BuildMemo memo;
  return memo;
}

TableTokens::TableTokens() {
  table::watchTableCloses(this);
}

TableTokens::~TableTokens() {
  table::watchTableCloses(nullptr);
}

uint64_t TableTokens::resolve(const table::ContentStamp& stamp) const {
  if (stamp.asFound)
    for (const auto& [file, token] : closed_)
      if (file == stamp.found) return token;
  return stamp.token;
}

void TableTokens::tableClosed(const table::ContentStamp& stamp, const os::FileIdentity& after,
                              bool complete) {
  const uint64_t token = resolve(stamp);  // before the file's entry goes
  std::erase_if(closed_, [&](const auto& e) {
    return e.first.device == after.device && e.first.inode == after.inode;
  });
  if (complete && token != 0) closed_.emplace_back(after, token);
}

TableTokens& tableTokens() {
  static TableTokens tokens;
  return tokens;
}

}  // namespace tallix::index
