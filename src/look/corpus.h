// The look layer (src/look, on index and sdf, never on app): tallix-look, the
// read-only companion: the corpus and its checks (this header), the
// concordance, the views of the text's words, the statistics and the list,
// the HTML page and its one writer (page_file.h).
//
// Corpus: the files a finished run leaves, opened read-only without a lock
// (no open of a run meets them; a file a run holds is refused), and the
// checks that they are sound and from one run, before anything is shown.
//
// What is checked, and why it suffices to never show a wrong line:
// - words.dbf and wrdfrq.dbf have the run's fields (NR C 10, WORD C 150;
//   NR N 10, WORD C 150), a header record count equal to what the file's size
//   holds, and (words.dbf) line numbers that rise from 1 to at most the line
//   count of t.txt; wrdfrq.dbf's counts fall in report order and add up to
//   words.dbf's record count, or less when a stop-word table says words were
//   filtered. A file cut short, grown, or from a run of another text fails here.
//   Words of one count stand in ascending byte order, as the run ranks them,
//   and no word is listed twice.
// - Times: t.txt is written before words.dbf is filled, and word.ntx and
//   wrdfrq.dbf after it (words.dbf's header, written when the table closes
//   right after the index build, may be up to a second newer than the
//   index); a file newer or older than that order is from another run.
// - word.ntx is used only when its header has the key WORD of 150 bytes and
//   its size fits words.dbf's record count and not wrdfrq.dbf's (a small
//   index is counted key by key); otherwise words.dbf is walked.
// - A word's occurrences found (all of them, also when fewer are shown) number
//   what the list counts for it; a word the list lacks has none, unless the
//   run's stop-word filter took it out (an entry of stopword.dbf, or a number
//   above 0), and no such word is in the list. The statistics and the list are
//   shown only after checkList() has matched every entry against the words.
// - Where word.ntx disagrees with the list, words.dbf decides: when its
//   records agree with the list, the index is damaged, and the words are
//   walked from then on (said in notes()); otherwise the list is damaged.
// - Every occurrence found is checked against the bytes themselves: the
//   record the index names holds the word, and the line of t.txt it names
//   holds the word as often as records say. Any mismatch is a BadFile.
// Every read goes through TableFile, the key tree and the file layer; the
// installed error handler turns their errors into BadFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/key_tree.h"
#include "look/text_lines.h"
#include "table/table_file.h"

namespace tallix::look {

// Installs the error handler under which every read of the layers runs: an
// error raised there ends the look with a BadFile naming its file.
void installErrorHandler();

struct ListEntry {
  std::string word;
  uint64_t count = 0;
};

struct Hit {
  uint32_t rec = 0;   // record of words.dbf
  uint64_t line = 0;  // line of t.txt; 0 until resolved
};

class Corpus {
 public:
  // Opens and checks words.dbf, wrdfrq.dbf, t.txt and (when present)
  // word.ntx in `dir`. Throws BadFile.
  explicit Corpus(const std::string& dir = "");
  ~Corpus();

  uint32_t tokens() const { return tokens_; }  // records of words.dbf
  uint64_t listTotal() const { return listTotal_; }
  bool stopWordsFiltered() const { return listTotal_ < tokens_; }
  const std::vector<ListEntry>& list() const { return list_; }
  TextLines& text() { return *text_; }
  // True when occurrences are sought in word.ntx.
  bool usesIndex() const { return tree_ != nullptr; }
  // The list's count of a stored word; 0 when the list lacks it.
  uint64_t listCount(std::string_view word) const;
  // Matches every entry of the list against the words: through the index,
  // one walk of its keys, when it is over words.dbf, else one walk of
  // words.dbf. Throws BadFile.
  void checkList();
  // What was found damaged and passed by (a line each, for standard error).
  const std::string& notes() const { return notes_; }
  // fn(record number, NR bytes, WORD bytes) for the records of words.dbf in
  // record order (the text's words as the run cut them) while fn returns true.
  void forEachWord(const std::function<bool(uint32_t, std::string_view, std::string_view)>& fn);

  // The occurrences of a stored word, in text order; lines resolved when the
  // walk found them, else by resolve(). With a `limit`, the index gives only
  // the first `limit` (it counts them all) and `*total` tells how many there
  // are in all.
  std::vector<Hit> find(const std::string& word, size_t limit = SIZE_MAX, size_t* total = nullptr);
  // Fills in the lines of hits [from, to) (checked against the record's word).
  void resolve(std::vector<Hit>& hits, size_t from, size_t to, const std::string& word);
  // The occurrences of many words at once, at most `limit` each, resolved:
  // one walk or one seek a word.
  std::vector<std::vector<Hit>> findMany(const std::vector<std::string>& words, size_t limit);
  // One record of words.dbf: its line of t.txt (checked to be one of its
  // lines) and its word without the trailing spaces.
  struct Record {
    uint64_t line = 0;
    std::string_view word;
  };
  // The bytes of records [first, first + count) of words.dbf, clipped to the
  // table, into *buf; returns how many records. Throws BadFile.
  uint32_t readRecords(uint32_t first, uint32_t count, std::string* buf);
  size_t recordLength() const { return words_->recordLength(); }
  // The record whose bytes start at `bytes`; the word points into them.
  // Throws BadFile.
  Record recordAt(const char* bytes);
  // fn(record number, record) for the records in order while fn returns true.
  void walkRecords(const std::function<bool(uint32_t, const Record&)>& fn);
  // Appends the record numbers of a stored word to *recs (in no set order):
  // through the index, or words.dbf when there is none or it disagrees with
  // the list (it is then put aside, see notes()). The number found is
  // checked against the list. Returns it.
  uint64_t appendRecords(const std::string& word, std::vector<uint32_t>* recs);
  // Throws the list's BadFile unless `found` occurrences of `word` are what
  // the list says (a word the list lacks must be one the stop words took out).
  void checkCount(const std::string& word, uint64_t found);
  // Throws the list's BadFile for a word words.dbf holds and the list lacks,
  // though no stop word took it out.
  [[noreturn]] void listLacks(std::string_view word);
  // True when the stop-word filter of the run took `word` out of the list.
  bool takenOut(std::string_view word) const;
  // The positions in list() in ascending byte order of their words.
  const std::vector<uint32_t>& listOrder() const { return byWord_; }

  // Checks that the resolved hits [from, to) of `word` stand in their lines:
  // line n holds the word at least as often as hits name n (exactly as often
  // when `whole`, all the word's hits being given). Throws BadFile.
  void checkLines(const std::vector<Hit>& hits, size_t from, size_t to, const std::string& word,
                  bool whole);

 private:
  void openWords();
  void openList();
  void openIndex();
  void openStopWords();
  uint64_t lineNumber(uint32_t rec);
  [[noreturn]] void notSameRun(const std::string& file, const std::string& other);
  // The entry of the list for `word`; nullptr when there is none.
  const ListEntry* listed(std::string_view word) const;
  // True when `found` occurrences of `word` are what the list says.
  bool agrees(const std::string& word, uint64_t found) const;
  [[noreturn]] void listDisagrees(const std::string& word, uint64_t listed, uint64_t held);
  // The word's entries in the index: the first `limit` (in record order)
  // into *hits; returns how many there are in all.
  uint64_t seekHits(const std::string& word, size_t limit, std::vector<Hit>* hits);
  // fn(record number) for each entry of `word` in the index, in its order;
  // returns how many.
  uint64_t forEachEntry(const std::string& word, const std::function<void(uint32_t)>& fn);
  // The index found `indexCount` occurrences of `word` where the list counts
  // another number: all its occurrences from words.dbf, when that agrees
  // with the list (the index is then put aside); else the list is damaged.
  std::vector<Hit> settle(const std::string& word, uint64_t indexCount);
  // One walk of words.dbf: the first `limit` occurrences of each word, lines
  // resolved, and (into *counts) how many there are in all.
  std::vector<std::vector<Hit>> walkWords(const std::vector<std::string>& words, size_t limit,
                                          std::vector<uint64_t>* counts);
  // Where one walk of the index's keys differs from the list: nullopt when
  // it does not.
  std::optional<std::string> indexDiffersFromList();
  void checkListByWalk();
  void indexDamaged(const std::string& why);

  std::string dir_;
  std::unique_ptr<table::TableFile> words_;
  int wordsNr_ = -1, wordsWord_ = -1;
  uint32_t tokens_ = 0;
  os::FileIdentity wordsId_;
  int64_t indexTimeNs_ = 0;  // word.ntx's last write; 0 without an index
  std::vector<ListEntry> list_;
  std::vector<uint32_t> byWord_;  // positions in list_ in ascending order of their words
  uint64_t listTotal_ = 0;
  std::string notes_;
  std::vector<std::string> stopWords_;  // the filter's entries, sorted; empty without one
  std::unique_ptr<TextLines> text_;
  std::unique_ptr<index::KeyTree> tree_;
};

}  // namespace tallix::look
