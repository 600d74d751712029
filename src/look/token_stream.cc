/*
 * Gives each distinct word a dense id, counting up from 0. The words' bytes lie end to end in
 * arena_, with hashes_ and counts_ indexed by id, while slots_ is a linear-probing table that
 * holds only ids. find() and add() probe alike, and grow() rebuilds slots_ without changing an id.
 */
#include "look/token_stream.h"

#include "prim/strings.h"

namespace tallix::look {

Lexicon::Lexicon() : starts_{0}, slots_(1024, kNone) {}

std::string_view Lexicon::trimmed(std::string_view field) {
  return prim::trim(field);
}

uint64_t Lexicon::hashOf(std::string_view word) {
  // FNV-1a, then a final mix so that the low bits index the table well.
  uint64_t h = 0xcbf29ce484222325;
  for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9;
  return h ^ (h >> 32);
}

uint32_t Lexicon::find(std::string_view w) const {
  const uint32_t h = static_cast<uint32_t>(hashOf(w));
  // The mask works as a modulo because the table starts at 1024 slots and only doubles.
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t id = slots_[i];
    if (id == kNone) return kNone;
    // The stored hash spares most byte comparisons, but equal hashes alone do not prove equal
    // words.
    if (hashes_[id] == h && word(id) == w) return id;
  }
}

uint32_t Lexicon::add(std::string_view w) {
  const uint32_t h = static_cast<uint32_t>(hashOf(w));
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    const uint32_t id = slots_[i];
    if (id == kNone) break;
    if (hashes_[id] == h && word(id) == w) return id;
  }
  const uint32_t id = size();
  arena_.append(w);
  starts_.push_back(arena_.size());
  // Adding a word does not count it.
  counts_.push_back(0);
  hashes_.push_back(h);
  slots_[i] = id;
  // At most half the slots stay filled (the 513th word doubles 1024), so a probe for an absent
  // word meets an empty one.
  if (size_t{size()} * 2 > slots_.size()) grow();
  return id;
}

void Lexicon::grow() {
  std::vector<uint32_t> slots(slots_.size() * 2, kNone);
  const size_t mask = slots.size() - 1;
  for (uint32_t id = 0; id < size(); ++id) {
    size_t i = hashes_[id] & mask;
    while (slots[i] != kNone) i = (i + 1) & mask;
    slots[i] = id;
  }
  slots_.swap(slots);
}

size_t Lexicon::bytes() const {
  return arena_.capacity() + starts_.capacity() * sizeof(uint64_t) +
         counts_.capacity() * sizeof(uint64_t) + hashes_.capacity() * sizeof(uint32_t) +
         slots_.capacity() * sizeof(uint32_t);
}

}  // namespace tallix::look
