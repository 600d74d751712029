// A table written here is read by an independent reader of the format (the
// Debian package python3-dbfread) with the same values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "table/table_file.h"
#include "table_test_util.h"

namespace tallix::table {
namespace {

// Runs cmd in a shell and gathers its standard output until fread gives 0. A command that cannot
// be started gives an empty string and a failing one gets an "exit" prefix before its output, so
// neither can pass for the text a test expects.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the wait status, not the bare exit code: a script that ends with code 1 shows as
  // "exit 256".
  int rc = ::pclose(p);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

using InteropTest = testing::TableDirTest;

TEST_F(InteropTest, IndependentReaderSeesTheSameValues) {
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-dbfread is not installed";
  {
    auto t = TableFile::create(
        "interop",
        {{"NR", 'N', 10, 0}, {"AMOUNT", 'N', 8, 2}, {"LINE", 'C', 1360, 0}, {"WORD", 'C', 20, 0}});
    ASSERT_TRUE(t);
    struct Rec {
      int64_t nr;
      double amount;
      const char* line;
      const char* word;
      bool deleted;
    };
    // Two values fill their fields to the last place: 1234567890 takes the 10 of NR and 12345.67
    // the 8 of AMOUNT. The others bring in negative numbers, empty strings and a deleted record.
    const Rec recs[] = {{7, 3.25, "first line", "HELLO", false},
                        {-12, -0.5, "", "", false},
                        {99, 1, "gone", "DELETED", true},
                        {1234567890, 12345.67, "last", "WORLD", false}};
    for (const Rec& r : recs) {
      ASSERT_TRUE(t->append());
      ASSERT_TRUE(t->putValue(0, Value::integer(r.nr)));
      ASSERT_TRUE(t->putValue(1, Value::number(r.amount, 10, 2)));
      ASSERT_TRUE(t->putValue(2, Value::string(r.line)));
      ASSERT_TRUE(t->putValue(3, Value::string(r.word)));
      if (r.deleted) {
        ASSERT_TRUE(t->markDeleted());
      }
    }
    // The reader is another process and sees only the file, so the close has to succeed before the
    // script runs.
    ASSERT_TRUE(t->close());
  }
  // The script is passed to the shell inside double quotes, so its Python strings use single
  // quotes only.
  const std::string script =
      "import dbfread\n"
      "t = dbfread.DBF('interop.dbf', load=True)\n"
      "print(len(t.records), len(t.deleted), [(f.name, f.type, f.length, f.decimal_count) "
      "for f in t.fields])\n"
      "for r in t.records: print(r['NR'], r['AMOUNT'], repr(r['LINE']), repr(r['WORD']))\n"
      "for r in t.deleted: print('deleted', r['NR'], repr(r['WORD']))\n";
  std::string out = run("cd '" + dir_ + "' && /usr/bin/python3 -c \"" + script + "\" 2>&1");
  EXPECT_EQ(out,
            "3 1 [('NR', 'N', 10, 0), ('AMOUNT', 'N', 8, 2), ('LINE', 'C', 1360, 0), "
            "('WORD', 'C', 20, 0)]\n"
            "7 3.25 'first line' 'HELLO'\n"
            "-12 -0.5 '' ''\n"
            "1234567890 12345.67 'last' 'WORLD'\n"
            "deleted 99 'DELETED'\n");
}

}  // namespace
}  // namespace tallix::table
