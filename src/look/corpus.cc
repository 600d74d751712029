#include "look/corpus.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "error/error.h"
#include "index/ntx_format.h"
#include "look/bad_file.h"
#include "look/word_form.h"
#include "os/bytes.h"
#include "os/file.h"
#include "rt/fileio.h"
#include "rt/strings.h"

namespace tallix::look {

namespace {

constexpr uint32_t kBatch = 4096;         // records read at a time on a walk
// Above this size openIndex does not count the keys but judges by how many keys so many pages can
// hold.
constexpr uint64_t kCountedPages = 4096;  // an index this small is counted key by key
constexpr char kWords[] = "words.dbf";
constexpr char kList[] = "wrdfrq.dbf";
constexpr char kText[] = "t.txt";
constexpr char kIndex[] = "word.ntx";
constexpr char kStopWords[] = "stopword.dbf";
// How much later than word.ntx's last write the close of words.dbf, which
// follows the index build in a run, may write its header.
constexpr int64_t kCloseSlackNs = 1'000'000'000;

// Code 0 gives an empty text, so callers append the result without testing the code first.
std::string osText(int code) {
  return code ? " (OS code " + std::to_string(code) + ")" : "";
}

// Every file of the run is opened for reading without a lock, so that no
// open of a run meets it; a file a run holds (exclusively, as it holds what
// it writes) is told by its lock and refused.
os::OpenResult openToRead(const std::string& name) {
  return os::fileEnv().extOpen(name, "", os::Access::Read, os::Share::Unlocked,
                               os::CreateMode::Open);
}

void refuseHeld(const std::string& name, const os::FileIdentity& id) {
  if (os::heldExclusively(id))
    throw BadFile{name, "in use by another program (a run still working?)"};
}

// A file's identity and its first bytes, read through a read-only handle of
// its own. nullopt when there is no such file.
struct Facts {
  os::FileIdentity id;
  std::string head;
};
// Only OS code 2 counts as a missing file; any other failure to open throws, so a file that is
// there but unreadable is not mistaken for an absent one.
std::optional<Facts> factsOf(const std::string& name, size_t headBytes) {
  os::OpenResult r = openToRead(name);
  if (!r.file) {
    if (r.oscode == 2) return std::nullopt;
    throw BadFile{name, "cannot be opened" + osText(r.systemCode ? r.systemCode : r.oscode)};
  }
  Facts f;
  if (!r.file->identity(&f.id)) throw BadFile{name, "cannot be read"};
  refuseHeld(name, f.id);
  // The head is cut to the file's size, so a short file is no read error here; callers must check
  // head.size() before they read at an offset.
  f.head.assign(static_cast<size_t>(std::min<uint64_t>(headBytes, f.id.size)), '\0');
  if (r.file->readAt(f.head.data(), f.head.size(), 0) != f.head.size())
    throw BadFile{name, "read error" + osText(r.file->lastError())};
  r.file->close();
  return f;
}

Facts needFacts(const std::string& name, size_t headBytes) {
  std::optional<Facts> f = factsOf(name, headBytes);
  if (!f) throw BadFile{name, "missing (is this the directory of a finished run?)"};
  return *f;
}

// A sound table of the run: its header count is what its size holds, and its
// fields are these (name, type, length).
struct FieldWant {
  const char* name;
  char type;
  uint32_t length;
};
// The record count stands at byte 4 of the header and must match both the opened table and the
// file's size, where one byte after the last record is allowed. With a header of 97 bytes and 10
// records of 161 bytes, a size of 1707 or 1708 passes. The product is taken in 64 bits because a
// large table can pass 32.
void checkTable(const table::TableFile& t, const Facts& f, std::initializer_list<FieldWant> want) {
  const std::string& name = t.fileName();
  if (f.head.size() < 8) throw BadFile{name, "damaged (header cut short)"};
  const uint32_t count = os::get32(reinterpret_cast<const uint8_t*>(f.head.data()) + 4);
  const uint64_t body = uint64_t{t.headerLength()} + uint64_t{count} * t.recordLength();
  if (count != t.recordCount() || (f.id.size != body && f.id.size != body + 1))
    throw BadFile{name, "damaged (its size does not fit its record count)"};
  for (const FieldWant& w : want) {
    const int i = t.fieldIndex(w.name);
    if (i < 0 || t.fields()[i].type != w.type || t.fields()[i].length != w.length)
      throw BadFile{name, std::string("damaged (no field ") + w.name + " " + w.type + " " +
                              std::to_string(w.length) + ")"};
  }
}

// The digits of a number field's text, spaces around them; nullopt otherwise.
std::optional<uint64_t> digitsOf(std::string_view s) {
  s = rt::trim(s);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Eighteen digits at most keep v within 64 bits, so the loop needs no overflow test. "   42"
  // gives 42; an empty field, "4 2" and "-1" give nullopt.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Brings a word to the exact bytes of a WORD field, cut or filled with spaces to kWordField, so
// that it can be compared bytewise with index keys and raw fields. Words that differ only beyond
// that width get the same key.
std::string padded(const std::string& word) {
  std::string k = word.substr(0, kWordField);
  k.resize(kWordField, ' ');
  return k;
}

std::string times(uint64_t n) {
  return n == 1 ? "once" : std::to_string(n) + " times";
}

// How a file that `verb`s `word` `has` times differs from words.dbf, which
// holds it `truth` times.
std::string disagreement(const char* verb, const std::string& word, uint64_t has, uint64_t truth) {
  const std::string says = std::string("it ") + verb + " " + word + " " + times(has);
  // A count of 0 is worded first, as something lacking. Otherwise "holds", "cat", 2 and 3 give "it
  // holds cat 2 times, words.dbf holds it 3 times".
  if (has == 0) return "it lacks " + word + ", which " + kWords + " holds " + times(truth);
  if (truth == 0) return says + ", which " + kWords + " does not hold";
  return says + ", " + kWords + " holds it " + times(truth);
}

[[noreturn]] void listedTwice(const std::string& list, std::string_view word, uint32_t a,
                              uint32_t b) {
  throw BadFile{list, "damaged (" + std::string(word) + " listed twice, records " +
                          std::to_string(a) + " and " + std::to_string(b) + ")"};
}

}  // namespace

// The handler throws instead of returning a Value, so an error raised in the runtime reaches the
// caller as the same BadFile that the checks here throw.
void installErrorHandler() {
  error::ERRORBLOCK([](error::Error& e) -> Value {
    std::string why = e.description.empty() ? "error" : e.description;
    if (!e.operation.empty()) why += " (" + e.operation + ")";
    why += osText(e.oscode);
    throw BadFile{e.filename.empty() ? std::string("a file of the run") : e.filename, why};
  });
}

// The order of the steps matters: openWords sets tokens_, wordsId_ and indexTimeNs_, which the
// time checks and openList use, and openIndex needs the size of list_. File names are appended to
// dir_ as it stands, so it must be empty or end in a separator.
Corpus::Corpus(const std::string& dir) : dir_(dir) {
  if (os::directoryHeldExclusively(dir_))
    throw BadFile{dir_.empty() ? std::string(".") : dir_,
                  "a tallix run is working in this directory"};
  openWords();
  text_ = std::make_unique<TextLines>(dir_ + kText);
  refuseHeld(dir_ + kText, text_->identity());
  openList();
  // t.txt is staged before words.dbf is filled (a table without words may
  // never have been written after its create).
  if (tokens_ > 0 && text_->identity().modifiedNs > wordsId_.modifiedNs)
    notSameRun(dir_ + kText, dir_ + kWords);
  // An indexTimeNs_ of 0 means that there is no index to compare with.
  if (indexTimeNs_ != 0 && text_->identity().modifiedNs > indexTimeNs_)
    notSameRun(dir_ + kText, dir_ + kIndex);
  // Only the first and last records are tried here, which is cheap on a large table. The line
  // numbers between them are checked when their records are used.
  if (tokens_ > 0) {
    const uint64_t first = lineNumber(1), last = lineNumber(tokens_);
    if (first < 1 || first > last || last > text_->lineCount())
      notSameRun(dir_ + kWords, dir_ + kText);
  }
  openIndex();
}

Corpus::~Corpus() = default;

void Corpus::notSameRun(const std::string& file, const std::string& other) {
  throw BadFile{file, "not from the same run as " + other};
}

void Corpus::openWords() {
  const std::string name = dir_ + kWords;
  Facts f = needFacts(name, 32);
  words_ = table::TableFile::openUnlocked(name);
  if (!words_) throw BadFile{name, "cannot be opened"};
  checkTable(*words_, f, {{"NR", 'C', 10}, {"WORD", 'C', 150}});
  wordsNr_ = words_->fieldIndex("NR");
  wordsWord_ = words_->fieldIndex("WORD");
  tokens_ = words_->recordCount();
  wordsId_ = f.id;
  // The index is built after the words are written; only the header that
  // the table's close writes right after the build may be newer.
  std::optional<Facts> ix = factsOf(dir_ + kIndex, 0);
  // With word.ntx last written at 10.0 s, a words.dbf of 10.9 s passes and one of 11.5 s is
  // refused.
  if (ix && ix->id.modifiedNs + kCloseSlackNs < wordsId_.modifiedNs)
    notSameRun(dir_ + kIndex, name);
  indexTimeNs_ = ix ? ix->id.modifiedNs : 0;
}

// Reads the whole list into memory in file order, checking each record against the one before it,
// then builds byWord_ for lookups by word. It needs tokens_ and wordsId_ from openWords.
void Corpus::openList() {
  const std::string name = dir_ + kList;
  Facts f = needFacts(name, 32);
  if (tokens_ > 0 && f.id.modifiedNs < wordsId_.modifiedNs) notSameRun(name, dir_ + kWords);
  std::unique_ptr<table::TableFile> t = table::TableFile::openUnlocked(name);
  if (!t) throw BadFile{name, "cannot be opened"};
  checkTable(*t, f, {{"NR", 'N', 10}, {"WORD", 'C', 150}});
  const auto& nr = t->fields()[t->fieldIndex("NR")];
  const auto& wd = t->fields()[t->fieldIndex("WORD")];
  const uint32_t len = t->recordLength(), n = t->recordCount();
  std::vector<uint8_t> buf(size_t{kBatch} * len);
  list_.reserve(n);
  // The largest value lets the first record pass the order test whatever its count.
  uint64_t before = UINT64_MAX;
  for (uint32_t first = 1; first <= n; first += kBatch) {
    const uint32_t want = std::min(kBatch, n - first + 1);
    if (t->readRecords(first, want, buf.data()) != want) throw BadFile{name, "read error"};
    for (uint32_t i = 0; i < want; ++i) {
      const char* rec = reinterpret_cast<const char*>(buf.data()) + size_t{i} * len;
      std::optional<uint64_t> c = digitsOf(std::string_view(rec + nr.offset, nr.length));
      std::string_view w = rt::trim(std::string_view(rec + wd.offset, wd.length));
      const uint32_t at = first + i;
      // Counts may not rise from one record to the next: 9, 5, 5, 2 passes, while a 7 after a 5 is
      // damage. A count of 0 or a blank word is damage too.
      if (!c || *c == 0 || *c > before || w.empty())
        throw BadFile{name, "damaged (record " + std::to_string(at) + ")"};
      // Words of one count stand in ascending order of their bytes.
      if (*c == before && w < list_.back().word)
        throw BadFile{name, "damaged (record " + std::to_string(at) + " out of order)"};
      before = *c;
      listTotal_ += *c;
      list_.push_back(ListEntry{std::string(w), *c});
    }
  }
  t->close();
  // byWord_ holds positions in list_, sorted by word, so list_ itself keeps the file's order while
  // listed can search by halves.
  byWord_.resize(list_.size());
  for (uint32_t i = 0; i < byWord_.size(); ++i) byWord_[i] = i;
  std::sort(byWord_.begin(), byWord_.end(),
            [&](uint32_t a, uint32_t b) { return list_[a].word < list_[b].word; });
  // Sorting has brought equal words together, so comparing neighbours finds every duplicate.
  // Positions start at 0 and record numbers at 1, hence the + 1 in the message.
  for (size_t i = 1; i < byWord_.size(); ++i)
    if (list_[byWord_[i - 1]].word == list_[byWord_[i]].word)
      listedTwice(name, list_[byWord_[i]].word, std::min(byWord_[i - 1], byWord_[i]) + 1,
                  std::max(byWord_[i - 1], byWord_[i]) + 1);
  // The counts add up to the words' records, less those a stop-word list
  // filtered (only a run with stop words leaves stopword.dbf).
  const bool stopWords = factsOf(dir_ + kStopWords, 0).has_value();
  // With 1000 records in words.dbf the counts must add up to 1000. If stopword.dbf is there, 940
  // passes as well, but 1001 is refused in either case.
  if (listTotal_ > tokens_ || (!stopWords && listTotal_ != tokens_))
    notSameRun(name, dir_ + kWords);
  if (stopWordsFiltered()) openStopWords();
}

void Corpus::openStopWords() {
  // The filter took out every word equal to an entry (normalised, without
  // its trailing spaces) and every word whose leading digits make a number
  // above 0; such a word left in the list is damage.
  const std::string name = dir_ + kStopWords;
  Facts f = needFacts(name, 32);
  std::unique_ptr<table::TableFile> t = table::TableFile::openUnlocked(name);
  if (!t) throw BadFile{name, "cannot be opened"};
  checkTable(*t, f, {{"STOPWORD", 'C', 40}});
  const auto& sw = t->fields()[t->fieldIndex("STOPWORD")];
  const uint32_t len = t->recordLength(), n = t->recordCount();
  std::vector<uint8_t> buf(size_t{kBatch} * len);
  for (uint32_t first = 1; first <= n; first += kBatch) {
    const uint32_t want = std::min(kBatch, n - first + 1);
    if (t->readRecords(first, want, buf.data()) != want) throw BadFile{name, "read error"};
    for (uint32_t i = 0; i < want; ++i) {
      const char* rec = reinterpret_cast<const char*>(buf.data()) + size_t{i} * len;
      std::string_view w = rt::trim(std::string_view(rec + sw.offset, sw.length));
      // Blank entries are left out, as they name no word.
      if (!w.empty()) stopWords_.emplace_back(w);
    }
  }
  t->close();
  // takenOut searches by halves, so the entries must be sorted before the loop below calls it.
  std::sort(stopWords_.begin(), stopWords_.end());
  for (const ListEntry& e : list_)
    if (takenOut(e.word))
      throw BadFile{dir_ + kList,
                    "damaged (it counts " + e.word + ", which the stop-word filter takes out)"};
}

// Tells whether the filter accounts for a word's absence from the list. "12th" is taken out
// because its leading digits give 12, while "0" is not unless it is an entry itself.
bool Corpus::takenOut(std::string_view word) const {
  if (!stopWordsFiltered()) return false;
  return std::binary_search(stopWords_.begin(), stopWords_.end(), word, std::less<>()) ||
         rt::val(word).asDouble() > 0;
}

// Sets tree_ only when the index is shown to be over words.dbf. Without an index, with one over
// the list, or when the two cannot be told apart, tree_ stays empty and lookups walk. A broken
// header or a key count that fits neither table throws.
void Corpus::openIndex() {
  const std::string name = dir_ + kIndex;
  std::optional<Facts> f = factsOf(name, index::kPageSize);
  if (!f) return;  // no index: the words are walked
  const auto* h = reinterpret_cast<const uint8_t*>(f->head.data());
  // The header fields are read straight from the head, so a full page must be there before any of
  // them is touched.
  if (f->head.size() < index::kPageSize || f->id.size % index::kPageSize != 0)
    throw BadFile{name, "damaged (not whole pages)"};
  const uint32_t root = os::get32(h + 4), nextFree = os::get32(h + 8);
  std::string keyText(reinterpret_cast<const char*>(h + 22),
                      strnlen(reinterpret_cast<const char*>(h + 22), index::kMaxKeyText));
  // The fields must bear each other out: an entry is 8 bytes longer than its key, the keys per
  // page follow from the key width, and the root is a page boundary inside the file other than 0,
  // where the header lies.
  if (os::get16(h) != 6 || os::get16(h + 14) == 0 || os::get16(h + 14) > index::kMaxKeyWidth ||
      os::get16(h + 12) != os::get16(h + 14) + 8 ||
      os::get16(h + 18) != index::maxKeysFor(os::get16(h + 14)) || root == 0 ||
      root % index::kPageSize != 0 || root >= f->id.size)
    throw BadFile{name, "damaged (header)"};
  // An index with a sound header but another key expression or width is taken as belonging to
  // other files, not as damaged.
  if (rt::upper(rt::trim(keyText)) != "WORD" || os::get16(h + 14) != kWordField)
    notSameRun(name, dir_ + kWords);
  os::OpenResult r = openToRead(name);
  if (!r.file) throw BadFile{name, "cannot be opened" + osText(r.oscode)};
  index::KeyShape shape{index::KeyType::Character, kWordField, 0};
  auto tree = std::make_unique<index::KeyTree>(std::move(r.file), name, shape, keyText, false);
  tree->pager().setRoot(root);

  // Which table the keys are over: words.dbf (one key a record) or, after a
  // stop-word filter, wrdfrq.dbf (one key a word). A sound tree of k pages
  // holds 1 + 2 (k - 1) to 4 k keys (every page but the root at least half
  // full); free pages loosen the lower bound.
  const uint64_t pages = f->id.size / index::kPageSize - 1;
  const uint64_t words = tokens_, listed = list_.size();
  const uint64_t m = index::maxKeysFor(kWordField);
  bool overWords = false, overList = false;
  // A small index is counted exactly. With 1000 records and 400 listed words, 1000 keys keep the
  // tree, 400 leave it unused and 700 are refused. When both tables have the same size the count
  // cannot tell them apart, and the tree is not used.
  if (pages <= kCountedPages) {
    uint64_t keys = 0;
    for (bool on = tree->goFirst(); on; on = tree->goNext()) ++keys;
    overWords = keys == words && words != listed;
    overList = keys == listed;
  } else {
    // With 4 keys a page, 5000 pages admit 9999 to 20000 keys. So 15000 records against 3000
    // listed words settle on words.dbf; if both numbers lie in the range, neither flag is set and
    // the words are walked.
    auto admits = [&](uint64_t keys) {
      const uint64_t low = nextFree ? 0 : 1 + (m / 2) * (pages - 1);
      return keys >= low && keys <= m * pages;
    };
    overWords = admits(words) && !admits(listed);
    overList = admits(listed) && !admits(words);
    if (!admits(words) && !admits(listed)) notSameRun(name, dir_ + kWords);
  }
  // Only an exact count proves a mismatch here. For a large index, no flag set may just mean that
  // both tables fit.
  if (!overWords && !overList && pages <= kCountedPages) notSameRun(name, dir_ + kWords);
  if (overWords) tree_ = std::move(tree);
}

// Leaves words_ standing on the record, which resolve relies on to read the word field next. The
// number may be 0 or beyond the text; callers check its range.
uint64_t Corpus::lineNumber(uint32_t rec) {
  if (!words_->goTo(rec)) throw BadFile{words_->fileName(), "read error"};
  std::optional<uint64_t> n = digitsOf(words_->fieldBytes(wordsNr_));
  if (!n) throw BadFile{words_->fileName(), "damaged (record " + std::to_string(rec) + ")"};
  return *n;
}

// The pointer leads into list_ and holds only as long as list_ is not changed. checkListByWalk
// also takes the entry's position from it.
const ListEntry* Corpus::listed(std::string_view word) const {
  auto it = std::lower_bound(byWord_.begin(), byWord_.end(), word,
                             [&](uint32_t e, std::string_view w) { return list_[e].word < w; });
  return it != byWord_.end() && list_[*it].word == word ? &list_[*it] : nullptr;
}

uint64_t Corpus::listCount(std::string_view word) const {
  const ListEntry* e = listed(word);
  return e ? e->count : 0;
}

// Decides whether a count found elsewhere fits the list. A stop word found 812 times and listed 0
// times agrees, and so does a word found and listed 0 times; a word listed 5 times and found 4
// times does not.
bool Corpus::agrees(const std::string& word, uint64_t found) const {
  const uint64_t listed = listCount(word);
  // A word the list lacks may be one a stop-word list took out.
  return found == listed || (listed == 0 && takenOut(word));
}

void Corpus::listDisagrees(const std::string& word, uint64_t listed, uint64_t held) {
  std::string why = disagreement("counts", word, listed, held);
  if (listed == 0 && stopWordsFiltered()) why += std::string(" and the stop words leave in");
  throw BadFile{dir_ + kList, "damaged (" + why + ")"};
}

// Dropping the tree turns every later lookup to words.dbf, so this must not be called while a loop
// still steps through tree_.
void Corpus::indexDamaged(const std::string& why) {
  notes_ += "tallix-look: " + dir_ + kIndex + ": damaged (" + why + "); " + kWords +
            " was walked instead\n";
  tree_.reset();
}

// Needs tree_. It seeks the first key not less than the padded word and goes on while keys are
// equal, so a word without entries gives 0 and no call. fn must not move or drop the tree, as the
// loop steps on from its position.
uint64_t Corpus::forEachEntry(const std::string& word, const std::function<void(uint32_t)>& fn) {
  const std::string key = padded(word);
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  uint64_t n = 0;
  for (bool on = tree_->seekFirstNotLess(k, kWordField); on; on = tree_->goNext()) {
    if (std::memcmp(tree_->currentKey(), k, kWordField) != 0) break;
    ++n;
    fn(tree_->currentRec());
  }
  return n;
}

// Returns the number of all entries, even when fewer are kept, because the comparison with the
// list needs the full count. `hits` must come in empty, as its size is what is held against the
// limit.
uint64_t Corpus::seekHits(const std::string& word, size_t limit, std::vector<Hit>* hits) {
  // The tree gives a word's entries in record order, as it was built; when
  // they come otherwise, all that follow are taken and sorted.
  uint32_t last = 0;
  bool ordered = true;
  bool first = true;
  const uint64_t n = forEachEntry(word, [&](uint32_t rec) {
    // `first` keeps a first entry with record number 0 from passing for disorder, as `last` starts
    // at 0 too.
    if (!first && rec <= last) ordered = false;
    first = false;
    last = rec;
    // With a limit of 2 and records 5, 9, 12, 7, the 12 is passed over and the 7 is kept; sorting
    // and cutting then give 5, 7. An entry passed over while order held lies after all those kept,
    // so it cannot belong to the first ones.
    if (!ordered || hits->size() < limit) hits->push_back(Hit{rec, 0});
  });
  if (!ordered) {
    std::sort(hits->begin(), hits->end(), [](const Hit& a, const Hit& b) { return a.rec < b.rec; });
    if (hits->size() > limit) hits->resize(limit);
  }
  return n;
}

// Called when the index's count does not fit the list. If the list says 5 and the index 4, a walk
// that finds 5 condemns the index, which is dropped with a note; a walk that finds 4 condemns the
// list and throws. The hits returned are complete and have their lines.
std::vector<Hit> Corpus::settle(const std::string& word, uint64_t indexCount) {
  std::vector<uint64_t> count;
  std::vector<Hit> hits = walkWords({word}, SIZE_MAX, &count).front();
  if (!agrees(word, count[0])) listDisagrees(word, listCount(word), count[0]);
  indexDamaged(disagreement("holds", word, indexCount, count[0]));
  return hits;
}

// The limit cuts the hits only when `total` is given and the index agrees with the list. In the
// other cases all hits come back, so a caller must not take limit as the most it can get; *total
// is the full count either way.
std::vector<Hit> Corpus::find(const std::string& word, size_t limit, size_t* total) {
  std::vector<Hit> hits;
  if (tree_) {
    const uint64_t n = seekHits(word, total ? limit : SIZE_MAX, &hits);
    if (agrees(word, n)) {
      if (total) *total = static_cast<size_t>(n);
      return hits;
    }
    hits = settle(word, n);
  } else {
    std::vector<uint64_t> count;
    hits = std::move(walkWords({word}, SIZE_MAX, &count).front());
    if (!agrees(word, count[0])) listDisagrees(word, listCount(word), count[0]);
  }
  if (total) *total = hits.size();
  return hits;
}

// Fills in the lines of hits [from, to) and skips those that have one, so it can be called again
// over the same range. An index that points past the table or at a record of another word is
// refused here.
void Corpus::resolve(std::vector<Hit>& hits, size_t from, size_t to, const std::string& word) {
  const std::string key = padded(word);
  for (size_t i = from; i < to && i < hits.size(); ++i) {
    Hit& h = hits[i];
    if (h.line != 0) continue;
    if (h.rec == 0 || h.rec > tokens_) notSameRun(dir_ + kIndex, dir_ + kWords);
    h.line = lineNumber(h.rec);
    if (words_->fieldBytes(wordsWord_) != key) notSameRun(dir_ + kIndex, dir_ + kWords);
    if (h.line == 0 || h.line > text_->lineCount()) notSameRun(dir_ + kWords, dir_ + kText);
  }
}

std::vector<std::vector<Hit>> Corpus::findMany(const std::vector<std::string>& words,
                                               size_t limit) {
  std::vector<std::vector<Hit>> out(words.size());
  std::vector<std::string> walked;  // the words sought in words.dbf
  std::vector<size_t> at;
  for (size_t w = 0; w < words.size(); ++w) {
    // Tested anew for each word, since settle drops the tree. If the index fails on the second of
    // three words, the first keeps its index hits, the second takes those of settle and the third
    // joins the walk below.
    if (tree_) {
      const uint64_t n = seekHits(words[w], limit, &out[w]);
      if (!agrees(words[w], n)) {
        out[w] = settle(words[w], n);
        if (out[w].size() > limit) out[w].resize(limit);
      } else if (limit != SIZE_MAX) {
        resolve(out[w], 0, out[w].size(), words[w]);
      }
      continue;
    }
    walked.push_back(words[w]);
    at.push_back(w);
  }
  // The words left over are sought in a single pass over words.dbf, and `at` leads each result
  // back to its place in the answer.
  if (walked.empty()) return out;
  std::vector<uint64_t> counts;
  std::vector<std::vector<Hit>> found = walkWords(walked, limit, &counts);
  for (size_t i = 0; i < walked.size(); ++i) {
    if (!agrees(walked[i], counts[i])) listDisagrees(walked[i], listCount(walked[i]), counts[i]);
    out[at[i]] = std::move(found[i]);
  }
  return out;
}

// Calls fn in record order until it returns false. The two views are the raw fields, spaces
// included, and lie in a buffer that the next batch overwrites, so fn must copy what it keeps.
void Corpus::forEachWord(
    const std::function<bool(uint32_t, std::string_view, std::string_view)>& fn) {
  const auto& nr = words_->fields()[wordsNr_];
  const auto& wd = words_->fields()[wordsWord_];
  const uint32_t len = words_->recordLength();
  std::vector<uint8_t> buf(size_t{kBatch} * len);
  for (uint32_t first = 1; first <= tokens_; first += kBatch) {
    // The last batch is shorter: 10000 records are read as 4096, 4096 and 1808.
    const uint32_t want = std::min(kBatch, tokens_ - first + 1);
    if (words_->readRecords(first, want, buf.data()) != want)
      throw BadFile{words_->fileName(), "read error"};
    for (uint32_t i = 0; i < want; ++i) {
      const char* rec = reinterpret_cast<const char*>(buf.data()) + size_t{i} * len;
      if (!fn(first + i, std::string_view(rec + nr.offset, nr.length),
              std::string_view(rec + wd.offset, wd.length)))
        return;
    }
  }
}

// Returns how many records were read, fewer than asked near the table's end. For a first record
// outside the table it returns 0 and leaves *buf as it was.
uint32_t Corpus::readRecords(uint32_t first, uint32_t count, std::string* buf) {
  if (first < 1 || first > tokens_) return 0;
  count = std::min(count, tokens_ - first + 1);
  buf->resize(size_t{count} * words_->recordLength());
  if (words_->readRecords(first, count, reinterpret_cast<uint8_t*>(buf->data())) != count)
    throw BadFile{words_->fileName(), "read error"};
  return count;
}

// The word is a view into `bytes`, so the caller's buffer must outlive the Record.
Corpus::Record Corpus::recordAt(const char* bytes) {
  const auto& nr = words_->fields()[wordsNr_];
  const auto& wd = words_->fields()[wordsWord_];
  std::optional<uint64_t> n = digitsOf(std::string_view(bytes + nr.offset, nr.length));
  if (!n || *n == 0 || *n > text_->lineCount()) notSameRun(dir_ + kWords, dir_ + kText);
  return Record{*n, rt::trim(std::string_view(bytes + wd.offset, wd.length))};
}

void Corpus::walkRecords(const std::function<bool(uint32_t, const Record&)>& fn) {
  forEachWord([&](uint32_t rec, std::string_view nr, std::string_view word) {
    std::optional<uint64_t> n = digitsOf(nr);
    if (!n || *n == 0 || *n > text_->lineCount()) notSameRun(dir_ + kWords, dir_ + kText);
    return fn(rec, Record{*n, rt::trim(word)});
  });
}

uint64_t Corpus::appendRecords(const std::string& word, std::vector<uint32_t>* recs) {
  if (tree_) {
    // The caller may have other words' records in `recs` already; the mark lets a rejected index
    // result be taken back without touching them.
    const size_t mark = recs->size();
    const uint64_t n = forEachEntry(word, [&](uint32_t rec) { recs->push_back(rec); });
    if (agrees(word, n)) return n;
    recs->resize(mark);
    for (const Hit& h : settle(word, n)) recs->push_back(h.rec);
    return recs->size() - mark;
  }
  std::vector<uint64_t> count;
  for (const Hit& h : walkWords({word}, SIZE_MAX, &count).front()) recs->push_back(h.rec);
  checkCount(word, count[0]);
  return count[0];
}

void Corpus::checkCount(const std::string& word, uint64_t found) {
  if (!agrees(word, found)) listDisagrees(word, listCount(word), found);
}

void Corpus::listLacks(std::string_view word) {
  throw BadFile{dir_ + kList, "damaged (it lacks " + std::string(word) + ", which " + kWords +
                                  " holds" +
                                  (stopWordsFiltered() ? " and the stop words leave in)" : ")")};
}

// Finds several words in one pass, keeping up to `limit` hits of each but counting all. The words
// must differ once padded: emplace keeps the first of two equal keys, and the second would be left
// with a count of 0.
std::vector<std::vector<Hit>> Corpus::walkWords(const std::vector<std::string>& words, size_t limit,
                                                std::vector<uint64_t>* counts) {
  std::vector<std::vector<Hit>> out(words.size());
  counts->assign(words.size(), 0);
  std::unordered_map<std::string, size_t> wanted;
  for (size_t w = 0; w < words.size(); ++w) wanted.emplace(padded(words[w]), w);
  std::string key;
  forEachWord([&](uint32_t rec, std::string_view nr, std::string_view word) {
    key.assign(word);
    auto it = wanted.find(key);
    // The count goes up before it is compared, so with a limit of 2 the third occurrence is
    // counted but not kept. The line number is read only for hits that are kept.
    if (it == wanted.end() || ++(*counts)[it->second] > limit) return true;
    std::optional<uint64_t> n = digitsOf(nr);
    if (!n || *n == 0 || *n > text_->lineCount()) notSameRun(dir_ + kWords, dir_ + kText);
    out[it->second].push_back(Hit{rec, *n});
    return true;
  });
  return out;
}

std::optional<std::string> Corpus::indexDiffersFromList() {
  // Runs of equal keys, in ascending order, each the word of one entry with
  // that entry's count; every entry met once (words a stop-word list took out
  // aside).
  std::string run;  // the key of the current run
  uint64_t length = 0, met = 0;
  std::optional<std::string> differs;
  // Closes a run of equal keys by comparing its length with the list's count. A word missing from
  // the list is no difference if the stop-word filter accounts for it.
  auto endRun = [&] {
    if (length == 0) return;
    const std::string word(rt::trim(run));
    const ListEntry* e = listed(word);
    if (e && e->count == length) {
      ++met;
    } else if (e || !takenOut(word)) {
      differs = disagreement("holds", word, length, e ? e->count : 0);
    }
  };
  for (bool on = tree_->goFirst(); on && !differs; on = tree_->goNext()) {
    const char* key = reinterpret_cast<const char*>(tree_->currentKey());
    // With no run begun yet there is nothing to compare with, so 1 makes the first key start one.
    const int order = length ? std::memcmp(key, run.data(), kWordField) : 1;
    if (order < 0) {
      differs = "its keys are out of order after " + std::string(rt::trim(run));
      break;
    }
    if (order == 0) {
      ++length;
      continue;
    }
    endRun();
    run.assign(key, kWordField);
    length = 1;
  }
  // The loop closes a run only when the next key differs, so the last run is closed here.
  if (!differs) endRun();
  // Each run matched its entry, but some entries had no run. With cat 3 times and dog once in the
  // list and only three keys for cat, met is 1 of 2, and the search finds that dog is lacking.
  if (!differs && met != list_.size()) {
    for (const ListEntry& e : list_) {
      std::vector<Hit> none;
      // A limit of 0 keeps no hits; only the count returned matters.
      if (seekHits(e.word, 0, &none) == 0) {
        differs = disagreement("holds", e.word, 0, e.count);
        break;
      }
    }
    if (!differs) differs = "it lacks words of the list";
  }
  return differs;
}

// Counts every record of words.dbf against the list and throws at the first disagreement. A word
// the list lacks is reported ahead of wrong counts.
void Corpus::checkListByWalk() {
  std::vector<uint64_t> counts(list_.size(), 0);
  std::string last;  // the word of the record before, and its entry
  const ListEntry* lastEntry = nullptr;
  std::string lacking;  // the first word the list lacks, and how often it occurs
  uint64_t lackingCount = 0;
  forEachWord([&](uint32_t, std::string_view, std::string_view field) {
    const std::string_view word = rt::trim(field);
    // A record that repeats the word before it reuses that word's entry and saves a search.
    if (word != last) {
      last.assign(word);
      lastEntry = listed(word);
      if (!lastEntry && lacking.empty() && !takenOut(word)) lacking = last;
    }
    // `lacking` is set on the word's first record, before this count, so that record is included.
    if (lastEntry)
      ++counts[static_cast<size_t>(lastEntry - list_.data())];
    else
      lackingCount += !lacking.empty() && word == lacking;
    return true;
  });
  if (!lacking.empty()) listDisagrees(lacking, 0, lackingCount);
  for (size_t i = 0; i < list_.size(); ++i)
    if (counts[i] != list_[i].count) listDisagrees(list_[i].word, list_[i].count, counts[i]);
}

void Corpus::checkList() {
  if (!tree_) return checkListByWalk();
  const std::optional<std::string> differs = indexDiffersFromList();
  if (!differs) return;
  // The order matters: this throws if the list is wrong, so the index is blamed only once the
  // list's counts, which its message quotes as those of words.dbf, have been confirmed.
  checkListByWalk();  // the list is damaged when words.dbf disagrees with it too
  indexDamaged(*differs);
}

void Corpus::checkLines(const std::vector<Hit>& hits, size_t from, size_t to,
                        const std::string& word, bool whole) {
  to = std::min(to, hits.size());
  for (size_t i = from; i < to;) {
    size_t j = i;
    while (j < to && hits[j].line == hits[i].line) ++j;
    const size_t have = countIn(text_->line(hits[i].line), word);
    if (have < j - i || (whole && have != j - i)) notSameRun(dir_ + kText, dir_ + kWords);
    i = j;
  }
}

}  // namespace tallix::look
