/*
 * Tests hostLog and the log file it writes under the state folder. Each physical line is a
 * 20-character UTC stamp, a space, the message and a newline. Lines go through Log's serial queue,
 * so content() calls Log::flush() before reading the file. The cases cover the private folder and
 * file modes, appending to an existing file, byte-for-byte echo to standard error when LH_DEBUG is
 * set, and whole lines from many threads. They also cover how lines lost on a full disk are
 * reported once and counted, plus logTimestamp and escaped.
 */
#include "base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <sstream>
#include <thread>
#include <regex>

#include "base/Clock.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/StorageHealth.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {


// Sends standard error to a file while alive.
class StderrCapture {
 public:
  // The original standard error is saved with dup, then fd 2 is pointed at the file. The file's
  // own descriptor can be closed because fd 2 now refers to it.
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    saved_ = dup(STDERR_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // Restores standard error only once. Setting saved_ to -1 makes the destructor's later call just
  // read the file.
  std::string finish() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return LHTest::readFile(file_);
  }
  ~StderrCapture() { finish(); }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

class LogFile : public testing::Test {
 protected:
  // LH_DEBUG is cleared so that echo is off unless a test turns it on. The log file lies under the
  // temporary home's state folder.
  void SetUp() override {
    unsetenv("LH_DEBUG");
    file_ = Paths::stateDir() / "host.log";
    Log::setFile(file_);
  }
  void TearDown() override { unsetenv("LH_DEBUG"); }
  std::string content() {
    Log::flush();
    return LHTest::readFile(file_);
  }

  LHTest::TempHome home_;
  std::filesystem::path file_;
};

TEST_F(LogFile, FirstLineCreatesThePrivateFolderAndFile) {
  ASSERT_FALSE(std::filesystem::exists(file_.parent_path()));
  // The stamp holds whole seconds, so the lower bound is floored. At 100.7 s, for example, the
  // stamp 100 still satisfies stamped ≥ 100.
  double before = std::floor(Clock::system().now());
  hostLog("listening on 47800");
  std::string text = content();
  double after = Clock::system().now();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) listening on 47800\n)"))) << text;
  std::tm tm{};
  ASSERT_TRUE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm));
  double stamped = double(timegm(&tm));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  EXPECT_EQ(LHTest::fileMode(file_.parent_path()), 0700u);
  EXPECT_EQ(LHTest::fileMode(file_), 0600u);
}

TEST_F(LogFile, EmptyMessageIsStampBlankLineFeed) {
  hostLog("");
  std::string text = content();
  // 20 stamp characters, a space and a newline make 22 bytes for an empty message.
  ASSERT_EQ(text.size(), 22u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[19], 'Z');
  EXPECT_EQ(text.substr(20), " \n");
}

TEST_F(LogFile, LinesKeepTheirOrderAndMessagesAreUnchanged) {
  for (int i = 0; i < 300; ++i) hostLog("line " + std::to_string(i));
  hostLog("two\nlines");
  std::string text = content();
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.substr(20), " line " + std::to_string(i));
  }
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.substr(20), " two");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "lines") << "only the first physical line carries a stamp";
  EXPECT_FALSE(std::getline(in, line));
}

TEST_F(LogFile, AnExistingFileIsAppendedToNeverTruncatedAndMadePrivate) {
  // The folder starts at 0755 and the file at 0644, so the test shows that logging tightens both.
  Paths::ensureDir(file_.parent_path(), 0755);
  LHTest::writeFile(file_, "earlier run\n");
  chmod(file_.c_str(), 0644);
  hostLog("next run");
  std::string text = content();
  EXPECT_EQ(text.substr(0, 12), "earlier run\n");
  // The earlier 12 bytes come first, then the 20-character stamp of the new line.
  EXPECT_EQ(text.substr(12 + 20), " next run\n");
  EXPECT_EQ(LHTest::fileMode(file_), 0600u);
  EXPECT_EQ(LHTest::fileMode(file_.parent_path()), 0700u);
}

TEST_F(LogFile, DebugEchoIsByteForByteTheFileLine) {
  LHTest::TempDir dir;
  // An empty value still turns echo on; the variable only has to be set.
  setenv("LH_DEBUG", "", 1);
  StderrCapture capture(dir / "stderr");
  hostLog("echoed 日本");
  hostLog("");
  std::string echoed = capture.finish();
  EXPECT_EQ(echoed, content());
  // Two stamped lines of 22 fixed bytes each, plus the message's UTF-8 byte size.
  EXPECT_EQ(echoed.size(), 2 * 22u + std::string("echoed 日本").size());
}

TEST_F(LogFile, NoEchoWithoutDebug) {
  LHTest::TempDir dir;
  StderrCapture capture(dir / "stderr");
  hostLog("quiet");
  EXPECT_EQ(capture.finish(), "");
  EXPECT_NE(content().find("quiet"), std::string::npos);
}

TEST_F(LogFile, LinesFromManyThreadsAreAllWrittenWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) hostLog("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(content());
  std::string line;
  int count = 0;
  // A single digit after "thread" matches because t runs from 0 to 3.
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ thread \d line \d+)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, 400);
  EXPECT_EQ(Log::queue().name(), "log");
}

// A full disk: the log cannot say so itself; standard error and the window do, and the first
// line written afterwards tells how many were lost.
TEST_F(LogFile, LinesThatCannotBeWrittenAreCountedAndSaid) {
  hostLog("before");
  ASSERT_NE(content().find("before"), std::string::npos);
  // Mounts a tiny file system over the log folder so that writes can fail with a full disk.
  LHTest::SmallDisk disk(file_.parent_path(), LHTest::SmallDisk::Kind::tmpfs, 64);
  if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
  disk.fill();
  StderrCapture err(home_.path() / "stderr.txt");
  // Longer than what is left of the file's last block.
  for (int i = 0; i < 3; ++i) hostLog("lost " + std::to_string(i) + std::string(5000, '.'));
  Log::flush();
  // Three lines are lost, but the failure is reported on standard error only once.
  EXPECT_EQ(err.finish(), "ログを書き込めません（ディスクがいっぱいです）\n") << "said once";
  EXPECT_EQ(StorageHealth::notices(), std::vector<std::string>{"ログを書き込めません（ディスクがいっぱいです）"});
  disk.free();
  hostLog("after");
  std::string text = content();
  // The count of 3 lost lines is written before the first line that succeeds.
  EXPECT_NE(text.find(" ログを 3 行書き込めませんでした（ディスクがいっぱいです）\n"), std::string::npos) << text;
  EXPECT_LT(text.find("書き込めませんでした"), text.find("after"));
  // Checks each line start after a newline, so a partly written lost line would show up as a
  // fragment without a stamp.
  for (size_t at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1))
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[at + 1]))) << "every line starts with its stamp";
  // The notice is cleared once writing works again.
  EXPECT_TRUE(StorageHealth::notices().empty());
}

TEST(LogTimestamp, TwentyCharactersUtcWholeSeconds) {
  struct {
    double at;
    const char* expected;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},
               {978307200, "2001-01-01T00:00:00Z"},
               {1700000000.999, "2023-11-14T22:13:20Z"},
               {1709210096, "2024-02-29T12:34:56Z"},
               {253402300799, "9999-12-31T23:59:59Z"}};
  // The fraction is dropped, not rounded: 1700000000.999 stamps as …:20Z. The cases include a leap
  // day and the year 9999.
  for (auto& c : cases) EXPECT_EQ(logTimestamp(c.at), c.expected);
}

TEST(Escaped, PeerTextCannotForgeLines) {
  struct {
    std::string in, out;
  } cases[] = {
      {"iPad", "iPad"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1B[31m", "\\x1B[31m"},
      {"\x7F", "\\x7F"},
      {"back\\slash", "back\\slash"},
      {"日本のiPad（ID AB12）", "日本のiPad（ID AB12）"},
      {"\u00E9\U0001F600", "\u00E9\U0001F600"},
      {"a\u0085b", "a\\u0085b"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xFF", "\\xFF"},
      {"\xE3\x81", "\\xE3\\x81"},
      {"\xC3\x28", "\\xC3("},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a UTF-16 surrogate is not UTF-8
  };
  for (auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

}  // namespace
