// The run's token stream as dense word ids: the records of words.dbf in
// record order, one a word occurrence, across line ends as the run cut them.
// In a stop-word run words.dbf still holds every word of the text (the filter
// only shortens wrdfrq.dbf), so the views built on this count them all.
//
// Lexicon: the distinct words met, each with an id (0, 1, ... in the order
// first met) and its count over the first walk; an open-addressing table of
// ids over one byte arena, about 20 bytes a word beside its bytes. Ids stay
// valid as words are added; a word's bytes (a string_view) until the next add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "look/corpus.h"

namespace tallix::look {

class Lexicon {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  Lexicon();

  // The id of `word`, added (with count 0) when new.
  uint32_t add(std::string_view word);
  // The id of `word`; kNone when it was not met.
  uint32_t find(std::string_view word) const;
  std::string_view word(uint32_t id) const {
    return std::string_view(arena_.data() + starts_[id], starts_[id + 1] - starts_[id]);
  }
  uint64_t count(uint32_t id) const { return counts_[id]; }
  uint32_t size() const { return static_cast<uint32_t>(counts_.size()); }
  // The words' tokens counted (by the first walk).
  uint64_t tokens() const { return tokens_; }
  // Bytes held.
  size_t bytes() const;

  // One walk of corpus's words.dbf: fn(id) for each token in record order.
  // Words not met before are added; the first walk counts every token.
  template <typename Fn>
  void walk(Corpus& corpus, Fn&& fn) {
    const bool counting = !walked_;
    corpus.forEachWord([&](uint32_t, std::string_view, std::string_view field) {
      const uint32_t id = add(trimmed(field));
      if (counting) {
        ++counts_[id];
        ++tokens_;
      }
      fn(id);
    });
    walked_ = true;
  }

 private:
  static std::string_view trimmed(std::string_view field);
  static uint64_t hashOf(std::string_view word);
  void grow();

  std::string arena_;             // the words' bytes, one after another
  std::vector<uint64_t> starts_;  // word id's bytes: [starts_[id], starts_[id + 1])
  std::vector<uint64_t> counts_;  // tokens of each word
  std::vector<uint32_t> hashes_;  // the low bits of each word's hash
  std::vector<uint32_t> slots_;   // ids by hash, kNone where empty; a power of two
  uint64_t tokens_ = 0;
  bool walked_ = false;
};

}  // namespace tallix::look
