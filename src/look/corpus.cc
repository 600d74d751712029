#include "look/corpus.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "error/error.h"
#include "index/ntx_format.h"
#include "look/bad_file.h"
#include "look/word_form.h"
#include "prim/bytes.h"
#include "prim/file.h"
#include "prim/fileio.h"
#include "prim/strings.h"

namespace tallix::look {

namespace {

constexpr uint32_t kBatch = 4096;         // records read at a time on a walk
constexpr uint64_t kCountedPages = 4096;  // an index this small is counted key by key
constexpr char kWords[] = "words.dbf";
constexpr char kList[] = "wrdfrq.dbf";
constexpr char kText[] = "t.txt";
constexpr char kIndex[] = "word.ntx";
// How much later than word.ntx's last write the close of words.dbf, which
// follows the index build in a run, may write its header.
constexpr int64_t kCloseSlackNs = 1'000'000'000;

std::string osText(int code) {
  return code ? " (OS code " + std::to_string(code) + ")" : "";
}

// A file's identity and its first bytes, read through a read-only handle of
// its own. nullopt when there is no such file.
struct Facts {
  prim::FileIdentity id;
  std::string head;
};
std::optional<Facts> factsOf(const std::string& name, size_t headBytes) {
  prim::OpenResult r = prim::fileEnv().extOpen(name, "", prim::Access::Read, prim::Share::DenyNone,
                                               prim::CreateMode::Open);
  if (!r.file) {
    if (r.oscode == 2) return std::nullopt;
    throw BadFile{name, r.oscode == 32 ? "in use by another program (a run still working?)"
                                       : "cannot be opened" + osText(r.oscode)};
  }
  Facts f;
  if (!r.file->identity(&f.id)) throw BadFile{name, "cannot be read"};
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
void checkTable(const table::TableFile& t, const Facts& f, std::initializer_list<FieldWant> want) {
  const std::string& name = t.fileName();
  if (f.head.size() < 8) throw BadFile{name, "damaged (header cut short)"};
  const uint32_t count = prim::get32(reinterpret_cast<const uint8_t*>(f.head.data()) + 4);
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
  s = prim::trim(s);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string padded(const std::string& word) {
  std::string k = word.substr(0, kWordField);
  k.resize(kWordField, ' ');
  return k;
}

}  // namespace

void installErrorHandler() {
  error::ERRORBLOCK([](error::Error& e) -> Value {
    std::string why = e.description.empty() ? "error" : e.description;
    if (!e.operation.empty()) why += " (" + e.operation + ")";
    why += osText(e.oscode);
    throw BadFile{e.filename.empty() ? std::string("a file of the run") : e.filename, why};
  });
}

Corpus::Corpus(const std::string& dir) : dir_(dir) {
  openWords();
  text_ = std::make_unique<TextLines>(dir_ + kText);
  openList();
  // t.txt is staged before words.dbf is filled (a table without words may
  // never have been written after its create).
  if (tokens_ > 0 && text_->identity().modifiedNs > wordsId_.modifiedNs)
    notSameRun(dir_ + kText, dir_ + kWords);
  if (indexTimeNs_ != 0 && text_->identity().modifiedNs > indexTimeNs_)
    notSameRun(dir_ + kText, dir_ + kIndex);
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
  words_ = table::TableFile::open(name, true, true);
  if (!words_) throw BadFile{name, "cannot be opened"};
  checkTable(*words_, f, {{"NR", 'C', 10}, {"WORD", 'C', 150}});
  wordsNr_ = words_->fieldIndex("NR");
  wordsWord_ = words_->fieldIndex("WORD");
  tokens_ = words_->recordCount();
  wordsId_ = f.id;
  // The index is built after the words are written; only the header that
  // the table's close writes right after the build may be newer.
  std::optional<Facts> ix = factsOf(dir_ + kIndex, 0);
  if (ix && ix->id.modifiedNs + kCloseSlackNs < wordsId_.modifiedNs)
    notSameRun(dir_ + kIndex, name);
  indexTimeNs_ = ix ? ix->id.modifiedNs : 0;
}

void Corpus::openList() {
  const std::string name = dir_ + kList;
  Facts f = needFacts(name, 32);
  if (tokens_ > 0 && f.id.modifiedNs < wordsId_.modifiedNs) notSameRun(name, dir_ + kWords);
  std::unique_ptr<table::TableFile> t = table::TableFile::open(name, true, true);
  if (!t) throw BadFile{name, "cannot be opened"};
  checkTable(*t, f, {{"NR", 'N', 10}, {"WORD", 'C', 150}});
  const auto& nr = t->fields()[t->fieldIndex("NR")];
  const auto& wd = t->fields()[t->fieldIndex("WORD")];
  const uint32_t len = t->recordLength(), n = t->recordCount();
  std::vector<uint8_t> buf(size_t{kBatch} * len);
  list_.reserve(n);
  uint64_t before = UINT64_MAX;
  for (uint32_t first = 1; first <= n; first += kBatch) {
    const uint32_t want = std::min(kBatch, n - first + 1);
    if (t->readRecords(first, want, buf.data()) != want) throw BadFile{name, "read error"};
    for (uint32_t i = 0; i < want; ++i) {
      const char* rec = reinterpret_cast<const char*>(buf.data()) + size_t{i} * len;
      std::optional<uint64_t> c = digitsOf(std::string_view(rec + nr.offset, nr.length));
      std::string_view w = prim::trim(std::string_view(rec + wd.offset, wd.length));
      if (!c || *c == 0 || *c > before || w.empty())
        throw BadFile{name, "damaged (record " + std::to_string(first + i) + ")"};
      before = *c;
      listTotal_ += *c;
      list_.push_back(ListEntry{std::string(w), *c});
    }
  }
  t->close();
  // The counts add up to the words' records, less those a stop-word list
  // filtered (only a run with stop words leaves stopword.dbf).
  const bool stopWords = factsOf(dir_ + "stopword.dbf", 0).has_value();
  if (listTotal_ > tokens_ || (!stopWords && listTotal_ != tokens_))
    notSameRun(name, dir_ + kWords);
}

void Corpus::openIndex() {
  const std::string name = dir_ + kIndex;
  std::optional<Facts> f = factsOf(name, index::kPageSize);
  if (!f) return;  // no index: the words are walked
  const auto* h = reinterpret_cast<const uint8_t*>(f->head.data());
  if (f->head.size() < index::kPageSize || f->id.size % index::kPageSize != 0)
    throw BadFile{name, "damaged (not whole pages)"};
  const uint32_t root = prim::get32(h + 4), nextFree = prim::get32(h + 8);
  std::string keyText(reinterpret_cast<const char*>(h + 22),
                      strnlen(reinterpret_cast<const char*>(h + 22), index::kMaxKeyText));
  if (prim::get16(h) != 6 || prim::get16(h + 14) == 0 ||
      prim::get16(h + 14) > index::kMaxKeyWidth || prim::get16(h + 12) != prim::get16(h + 14) + 8 ||
      prim::get16(h + 18) != index::maxKeysFor(prim::get16(h + 14)) || root == 0 ||
      root % index::kPageSize != 0 || root >= f->id.size)
    throw BadFile{name, "damaged (header)"};
  if (prim::upper(prim::trim(keyText)) != "WORD" || prim::get16(h + 14) != kWordField)
    notSameRun(name, dir_ + kWords);
  prim::OpenResult r = prim::fileEnv().extOpen(name, "", prim::Access::Read, prim::Share::DenyNone,
                                               prim::CreateMode::Open);
  if (!r.file) throw BadFile{name, "cannot be opened" + osText(r.oscode)};
  index::KeyShape shape{index::KeyType::Character, kWordField, 0};
  auto tree = std::make_unique<index::KeyTree>(std::move(r.file), name, shape, keyText, false);
  tree->setRoot(root);

  // Which table the keys are over: words.dbf (one key a record) or, after a
  // stop-word filter, wrdfrq.dbf (one key a word). A sound tree of k pages
  // holds 1 + 2 (k - 1) to 4 k keys (every page but the root at least half
  // full); free pages loosen the lower bound.
  const uint64_t pages = f->id.size / index::kPageSize - 1;
  const uint64_t words = tokens_, listed = list_.size();
  const uint64_t m = index::maxKeysFor(kWordField);
  bool overWords = false, overList = false;
  if (pages <= kCountedPages) {
    uint64_t keys = 0;
    for (bool on = tree->goFirst(); on; on = tree->goNext()) ++keys;
    overWords = keys == words && words != listed;
    overList = keys == listed;
  } else {
    auto admits = [&](uint64_t keys) {
      const uint64_t low = nextFree ? 0 : 1 + (m / 2) * (pages - 1);
      return keys >= low && keys <= m * pages;
    };
    overWords = admits(words) && !admits(listed);
    overList = admits(listed) && !admits(words);
    if (!admits(words) && !admits(listed)) notSameRun(name, dir_ + kWords);
  }
  if (!overWords && !overList && pages <= kCountedPages) notSameRun(name, dir_ + kWords);
  if (overWords) tree_ = std::move(tree);
}

uint64_t Corpus::lineNumber(uint32_t rec) {
  if (!words_->goTo(rec)) throw BadFile{words_->fileName(), "read error"};
  std::optional<uint64_t> n = digitsOf(words_->fieldBytes(wordsNr_));
  if (!n) throw BadFile{words_->fileName(), "damaged (record " + std::to_string(rec) + ")"};
  return *n;
}

std::vector<Hit> Corpus::find(const std::string& word, size_t limit, size_t* total) {
  if (tree_ && limit != SIZE_MAX && total) {
    // The list counts every word of words.dbf when the index is over it (the
    // counts add up to its records); the tree gives its first entries in
    // record order, as it was built.
    auto e = std::find_if(list_.begin(), list_.end(),
                          [&](const ListEntry& x) { return x.word == word; });
    *total = e == list_.end() ? 0 : static_cast<size_t>(e->count);
    std::vector<Hit> hits;
    const std::string key = padded(word);
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    for (bool on = tree_->seekFirstNotLess(k, kWordField); on && hits.size() < limit;
         on = tree_->goNext()) {
      if (std::memcmp(tree_->currentKey(), k, kWordField) != 0) break;
      if (!hits.empty() && tree_->currentRec() <= hits.back().rec) break;  // not as built
      hits.push_back(Hit{tree_->currentRec(), 0});
    }
    // A word the list lacks is sought in full all the same.
    if (*total > 0 && hits.size() == std::min<size_t>(limit, *total)) return hits;
  }
  std::vector<Hit> hits = findMany({word}, SIZE_MAX).front();
  if (total) *total = hits.size();
  return hits;
}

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
  if (tree_) {
    for (size_t w = 0; w < words.size(); ++w) {
      const std::string key = padded(words[w]);
      const auto* k = reinterpret_cast<const uint8_t*>(key.data());
      for (bool on = tree_->seekFirstNotLess(k, kWordField); on; on = tree_->goNext()) {
        if (std::memcmp(tree_->currentKey(), k, kWordField) != 0) break;
        out[w].push_back(Hit{tree_->currentRec(), 0});
      }
      std::sort(out[w].begin(), out[w].end(),
                [](const Hit& a, const Hit& b) { return a.rec < b.rec; });
      if (limit != SIZE_MAX) {
        if (out[w].size() > limit) out[w].resize(limit);
        resolve(out[w], 0, out[w].size(), words[w]);
      }
    }
    return out;
  }
  // The walk: every record of words.dbf once, in record order.
  std::unordered_map<std::string, size_t> wanted;
  for (size_t w = 0; w < words.size(); ++w) wanted.emplace(padded(words[w]), w);
  const auto& nr = words_->fields()[wordsNr_];
  const auto& wd = words_->fields()[wordsWord_];
  const uint32_t len = words_->recordLength();
  std::vector<uint8_t> buf(size_t{kBatch} * len);
  std::string key;
  for (uint32_t first = 1; first <= tokens_; first += kBatch) {
    const uint32_t want = std::min(kBatch, tokens_ - first + 1);
    if (words_->readRecords(first, want, buf.data()) != want)
      throw BadFile{words_->fileName(), "read error"};
    for (uint32_t i = 0; i < want; ++i) {
      const char* rec = reinterpret_cast<const char*>(buf.data()) + size_t{i} * len;
      key.assign(rec + wd.offset, wd.length);
      auto it = wanted.find(key);
      if (it == wanted.end() || out[it->second].size() >= limit) continue;
      std::optional<uint64_t> n = digitsOf(std::string_view(rec + nr.offset, nr.length));
      if (!n || *n == 0 || *n > text_->lineCount()) notSameRun(dir_ + kWords, dir_ + kText);
      out[it->second].push_back(Hit{first + i, *n});
    }
  }
  return out;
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
