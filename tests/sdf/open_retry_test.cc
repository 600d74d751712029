// Retried opens and creates of a text file raise one error object again and
// again, so that its count of tries goes up with every failed attempt.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "error/error.h"
#include "os/file.h"
#include "sdf/sdf_file.h"
#include "support/scratch_dir.h"

namespace tallix::sdf {
namespace {

const std::vector<table::FieldSpec> kFields = {{"WORD", 'C', 5, 0, 0}};

class SdfOpenRetryTest : public testing::ScratchDirTest {
 protected:
  // What one raise showed the handler.
  struct Seen {
    int tries;
    int oscode;
    std::string filename;
    bool operator==(const Seen&) const = default;
    friend void PrintTo(const Seen& s, std::ostream* os) {
      *os << "{tries " << s.tries << ", oscode " << s.oscode << ", " << s.filename << "}";
    }
  };

  void SetUp() override {
    ScratchDirTest::SetUp();
    previous_ = error::ERRORBLOCK([this](error::Error& e) -> Value {
      seen.push_back({e.tries, e.oscode, e.filename});
      return Value::logical(onRaise(static_cast<int>(seen.size())));
    });
  }
  void TearDown() override {
    holder.reset();
    error::ERRORBLOCK(previous_);
    ScratchDirTest::TearDown();
  }

  // Holds `name` open exclusively, so that any other open of it fails with 32.
  void hold(const std::string& name) {
    holder =
        os::fileEnv()
            .extOpen(name, "", os::Access::ReadWrite, os::Share::Exclusive, os::CreateMode::Open)
            .file;
    ASSERT_NE(holder, nullptr);
  }

  std::vector<Seen> seen;
  // The answer to the n-th raise (1-based): true retries.
  std::function<bool(int)> onRaise;
  std::unique_ptr<os::PosFile> holder;

 private:
  error::Handler previous_;
};

TEST_F(SdfOpenRetryTest, OpenRetriesCountTheTriesAndTakeEachAttemptsCode) {
  // Missing twice, then held by another handle, then free.
  onRaise = [&](int n) {
    if (n == 2) {
      put("words.txt", "alpha\r\n");
      hold("words.txt");
    }
    if (n == 3) holder.reset();
    return true;
  };
  std::unique_ptr<SdfFile> f = SdfFile::open("words", kFields);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(seen,
            (std::vector<Seen>{{1, 2, "words.txt"}, {2, 2, "words.txt"}, {3, 32, "words.txt"}}));
  EXPECT_EQ(f->getValue(0).str(), "alpha");
  f->close();
}

TEST_F(SdfOpenRetryTest, CreateRetriesCountTheTriesUntilDefault) {
  put("out.txt", "kept");
  hold("out.txt");
  onRaise = [](int n) { return n < 3; };
  EXPECT_EQ(SdfFile::create("out", kFields), nullptr);
  EXPECT_EQ(seen, (std::vector<Seen>{{1, 32, "out.txt"}, {2, 32, "out.txt"}, {3, 32, "out.txt"}}));
  holder.reset();
  EXPECT_EQ(get("out.txt"), "kept");  // the file given up on is left as it was
}

}  // namespace
}  // namespace tallix::sdf
