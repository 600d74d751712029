// N-grams and clusters: the most frequent sequences of 2 to 5 words in the
// token stream (token_stream.h, across line ends), ranked by count, then by
// their words in byte order; a cluster is an n-gram that holds a given word.
//
// Memory is bounded whatever the text: the n-grams are counted in one open-
// addressing table of word ids of at most `tableBytes` (n + 1 four-byte cells
// a slot, filled to 3/4), and the best `top` rows are kept in a heap. A pass
// is one walk of words.dbf and counts exactly the n-grams whose hash ranks in
// its range. It starts with every rank left; when the table fills, the range
// is cut where the n-grams kept, grown in proportion over the rest of the
// walk, would fill 0.9 of it (the others dropped from the table), and the
// next pass starts where this one ends. The first walk also counts the
// words; from the second on, an n-gram with a word seen fewer than `min`
// times (it cannot reach `min`) is not counted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "look/corpus.h"

namespace tallix::look {

inline constexpr uint32_t kMinNgram = 2, kMaxNgram = 5;
inline constexpr size_t kNgramTableBytes = size_t{32} << 20;

struct NgramOptions {
  uint32_t n = 2;
  uint64_t min = 2;  // the least count shown
  size_t top = 100;  // rows shown at most
  bool tsv = false;
  size_t tableBytes = kNgramTableBytes;
};

struct NgramRow {
  std::array<uint32_t, kMaxNgram> ids{};  // the words, the first n in use
  uint64_t count = 0;
};

struct NgramCount {
  std::vector<NgramRow> rows;  // best first
  size_t passes = 0;           // walks of the stream
};

// A replay of the token stream: fn(id) for each token, the same each call.
using TokenPass = std::function<void(const std::function<void(uint32_t)>&)>;

// The best `top` n-grams counted at least `min` times among those `wanted`
// (ids, whether the words' counts are known yet, as from the second pass),
// ordered by count, then by `wordLess` word by word; `tokens` is the
// stream's length (0 when unknown), which sizes the cuts.
NgramCount countNgrams(uint32_t n, uint64_t min, size_t top, size_t tableBytes, uint64_t tokens,
                       const TokenPass& pass,
                       const std::function<bool(const uint32_t*, bool)>& wanted,
                       const std::function<bool(uint32_t, uint32_t)>& wordLess);

// The report of the n-grams of the corpus (rank, n-gram, count), aligned
// under a line saying what was counted, or TSV. Throws BadFile.
std::string ngramsReport(Corpus& corpus, const NgramOptions& o);
// The same of the n-grams holding the stored word `node` (in the corpus),
// with the positions (1 to n) it stands at.
std::string clustersReport(Corpus& corpus, const std::string& node, const NgramOptions& o);

}  // namespace tallix::look
