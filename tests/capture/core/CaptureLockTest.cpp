#include "core/CaptureLock.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ovk::capture;
using ovk::test::TempDir;

// One capture at a time: a second holder is refused and told who holds it;
// a lock file that is not root's own plain file is not used at all.
TEST(CaptureLock, ASecondCaptureIsRefusedNamingTheFirst) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the lock file must be root's";
  TempDir dir("lock");
  const std::string path = (dir / "capture.lock").string();
  CaptureLock first, second;
  std::string error;
  ASSERT_TRUE(first.acquire(65534, error, path.c_str())) << error;
  EXPECT_FALSE(second.acquire(0, error, path.c_str()));
  EXPECT_NE(error.find("another capture is recording: user nobody (uid 65534), pid " +
                       std::to_string(::getpid()) + ", since 20"),
            std::string::npos)
      << error;
  first.release();
  EXPECT_TRUE(second.acquire(0, error, path.c_str())) << error;
  second.release();

  fs::remove(path);
  std::ofstream(dir / "elsewhere") << "x";
  fs::create_symlink(dir / "elsewhere", path);
  EXPECT_FALSE(first.acquire(0, error, path.c_str()));
  fs::remove(path);
  std::ofstream(path) << "";
  fs::permissions(path, fs::perms(0666));
  EXPECT_FALSE(first.acquire(0, error, path.c_str()));
  EXPECT_NE(error.find("only root may write"), std::string::npos) << error;
}
