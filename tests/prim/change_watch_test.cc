#include "prim/change_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "prim/fault_env.h"
#include "prim/file.h"
#include "support/scratch_dir.h"

namespace tallix::prim {
namespace {

class ChangeWatchTest : public ::tallix::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    if (!changeWatchHere()) GTEST_SKIP() << "no change watch on this file system";
  }
  // `name` written with `bytes` through the file layer, committed, and
  // closed with a watch set.
  static std::unique_ptr<ChangeWatch> written(const std::string& name, const std::string& bytes,
                                              FileEnv& env = fileEnv()) {
    OpenResult r = env.extOpen(name, "", Access::ReadWrite, Share::Exclusive, CreateMode::Truncate);
    EXPECT_TRUE(r.file) << name;
    if (!r.file) return nullptr;
    EXPECT_EQ(r.file->writeAt(bytes.data(), bytes.size(), 0), bytes.size());
    EXPECT_TRUE(r.file->commit());
    return r.file->closeWatched();
  }
  // Another handle's write of `bytes` at `offset`, without cutting the file.
  static void writeAt(const std::string& name, const std::string& bytes, off_t offset) {
    const int fd = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    ::close(fd);
  }
  // The inotify descriptors of the process and the watches they hold.
  static std::pair<int, int> inotifyInUse() {
    int instances = 0, watches = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      const std::string fd = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(fd.c_str(), target, sizeof target - 1) <= 0 ||
          std::string(target) != "anon_inode:inotify")
        continue;
      ++instances;
      std::ifstream in(std::string("/proc/self/fdinfo/") + e->d_name);
      for (std::string line; std::getline(in, line);) watches += line.rfind("inotify wd:", 0) == 0;
    }
    ::closedir(d);
    return {instances, watches};
  }
};

// What the program itself does between the close that sets a watch and the
// rebuild that asks it: its own close, opening the file again and reading
// it, asking its identity, erasing and writing other files of the directory.
TEST_F(ChangeWatchTest, TheProgramsOwnCloseReopenAndReadAreNoChange) {
  const std::string bytes(20000, 'k');
  std::unique_ptr<ChangeWatch> w = written("word.ntx", bytes);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->unchanged());
  put("other.dbf", "x");
  int code = 0;
  ASSERT_TRUE(fileEnv().remove("other.dbf", &code));
  OpenResult r =
      fileEnv().extOpen("word.ntx", "", Access::ReadWrite, Share::Exclusive, CreateMode::Open);
  ASSERT_TRUE(r.file);
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(r.file->readAt(back.data(), back.size(), 0), back.size());
  FileIdentity id;
  EXPECT_TRUE(r.file->identity(&id));
  EXPECT_TRUE(r.file->commit());
  EXPECT_TRUE(w->unchanged());
  // A write through the program's own new handle is a change all the same.
  EXPECT_EQ(r.file->writeAt("k", 1, 0), 1u);
  EXPECT_TRUE(r.file->flush());
  EXPECT_FALSE(w->unchanged());
  r.file->close();
}

// Every way another handle can change the file, or its name, counts; most of
// them keep its bytes and size as they were.
TEST_F(ChangeWatchTest, AnyChangeByAnotherHandleCounts) {
  const std::string bytes(5000, 'b');
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"the same bytes written", [&] { writeAt("f.ntx", bytes.substr(0, 100), 0); }},
      {"cut and written again, the same bytes", [&] { put("f.ntx", bytes); }},
      {"cut shorter and written back",
       [&] {
         ASSERT_EQ(::truncate("f.ntx", 4000), 0);
         writeAt("f.ntx", bytes.substr(4000), 4000);
       }},
      {"mode changed and back",
       [] {
         ASSERT_EQ(::chmod("f.ntx", 0444), 0);
         ASSERT_EQ(::chmod("f.ntx", 0644), 0);
       }},
      {"a hard link written through",
       [&] {
         ASSERT_EQ(::link("f.ntx", "alias"), 0);
         writeAt("alias", "B", 7);
         ASSERT_EQ(::unlink("alias"), 0);
       }},
      {"another file renamed over it",
       [&] {
         put("g", bytes);
         ASSERT_EQ(::rename("g", "f.ntx"), 0);
       }},
      {"renamed away and back",
       [] {
         ASSERT_EQ(::rename("f.ntx", "g"), 0);
         ASSERT_EQ(::rename("g", "f.ntx"), 0);
       }},
      {"removed", [] { ASSERT_EQ(::unlink("f.ntx"), 0); }},
      {"opened for writing and closed", [] { ::close(::open("f.ntx", O_WRONLY)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChangeWatch> w = written("f.ntx", bytes);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->unchanged());
    c.change();
    EXPECT_FALSE(w->unchanged());
    EXPECT_FALSE(w->unchanged());  // and stays so
  }
}

// Stores through a shared mapping raise no event, and the mapping keeps the
// file open for writing after its descriptor is closed: a file open for
// writing elsewhere gets no watch, and tells so while the mapping lasts.
TEST_F(ChangeWatchTest, AnotherWriterIsToldWhileItHoldsTheFile) {
  OpenResult r =
      fileEnv().extOpen("m", "", Access::ReadWrite, Share::Exclusive, CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  ASSERT_EQ(r.file->writeAt("mmmm", 4, 0), 4u);
  ASSERT_TRUE(r.file->commit());
  EXPECT_TRUE(r.file->soleWriter());
  const int fd = ::open("m", O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  ::close(fd);
  EXPECT_FALSE(r.file->soleWriter());
  EXPECT_FALSE(r.file->closeWatched());  // no watch, the file still open
  static_cast<char*>(map)[0] = 'M';
  ::munmap(map, 4);
  EXPECT_TRUE(r.file->soleWriter());
  std::unique_ptr<ChangeWatch> w = r.file->closeWatched();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->unchanged());
  EXPECT_EQ(get("m"), "Mmmm");
}

// Events the queue could not hold are lost: every watch then counts as
// changed, one on a file nobody touched too.
TEST_F(ChangeWatchTest, ALostEventCountsForEveryWatch) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  limit >> queued;
  if (queued <= 0 || queued > 100000) GTEST_SKIP() << "queue limit " << queued;
  std::unique_ptr<ChangeWatch> untouched = written("c", "c");
  std::unique_ptr<ChangeWatch> a = written("a", "a"), b = written("b", "b");
  ASSERT_TRUE(untouched && a && b);
  const int fa = ::open("a", O_WRONLY), fb = ::open("b", O_WRONLY);
  // Alternating, so that no event is merged with the one before it.
  for (long i = 0; i <= queued / 2 + 1; ++i) {
    ASSERT_EQ(::pwrite(fa, "a", 1, 0), 1);
    ASSERT_EQ(::pwrite(fb, "b", 1, 0), 1);
  }
  ::close(fa);
  ::close(fb);
  EXPECT_FALSE(untouched->unchanged());
}

// One inotify descriptor for all watches; a watch goes with its object. A
// file already watched gives no second watch; files that give no watch stay
// open.
TEST_F(ChangeWatchTest, OneInstanceWatchesGoWithTheirObjects) {
  EXPECT_EQ(inotifyInUse().second, 0);
  {
    std::vector<std::unique_ptr<ChangeWatch>> w;
    for (const char* n : {"x1", "x2", "x3"}) w.push_back(written(n, n));
    for (const auto& x : w) ASSERT_TRUE(x);
    EXPECT_EQ(inotifyInUse(), std::make_pair(1, 3));
    const int fd = ::open("x1", O_RDONLY);
    EXPECT_FALSE(ChangeWatch::onFile(fd));  // x1 is watched already
    ::close(fd);
    EXPECT_EQ(inotifyInUse(), std::make_pair(1, 3));
    EXPECT_TRUE(w[0]->unchanged());
  }
  EXPECT_EQ(inotifyInUse(), std::make_pair(1, 0));

  const int proc = ::open("/proc/self/status", O_RDONLY);
  EXPECT_FALSE(ChangeWatch::onFile(proc));  // no local file system
  ::close(proc);

  FaultEnv env;
  env.declineWatches();
  OpenResult r = env.extOpen("y", "", Access::ReadWrite, Share::Exclusive, CreateMode::Truncate);
  ASSERT_TRUE(r.file);
  ASSERT_EQ(r.file->writeAt("yy", 2, 0), 2u);
  EXPECT_FALSE(r.file->closeWatched());
  char c = 0;
  EXPECT_EQ(r.file->readAt(&c, 1, 1), 1u);  // still open
  EXPECT_EQ(c, 'y');
  r.file->close();
  EXPECT_EQ(inotifyInUse(), std::make_pair(1, 0));
}

}  // namespace
}  // namespace tallix::prim
