#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <vector>

#include "account_fixture.hpp"

namespace parlox::account {
namespace {

using File = AccountTest;

// The names in the account file's directory, sorted: a temporary left behind shows here.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(File, SavesTwoSpaceJsonInFieldOrderWithPrivatePermissions) {
  Account account{"https://api.example", "tok", "Ann", "", "", false};
  ASSERT_TRUE(save(account));
  EXPECT_EQ(read_file(), "{\n  \"api\": \"https://api.example\",\n  \"token\": \"tok\",\n  \"name\": \"Ann\"\n}");

  account.host = true;
  account.email = "ann@example.com";
  ASSERT_TRUE(save(account));
  EXPECT_EQ(read_file(),
            "{\n  \"api\": \"https://api.example\",\n  \"token\": \"tok\",\n  \"name\": \"Ann\",\n"
            "  \"email\": \"ann@example.com\",\n  \"host\": true\n}");

#ifndef _WIN32
  // Windows has no such bits: the file takes the folder's access list, the user's own
  // under %AppData%.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, account);
}

#ifndef _WIN32
// A disk that fills up part-way through a write, for this process: past `bytes` every write
// into a file fails with "file too large", and the signal that would end the process is
// ignored until the scope ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(File, ASaveThatFailsPartWayLeavesTheOldFileWhole) {
  const Account before{"https://api.example", "old-token", "Ann", "", "", false};
  ASSERT_TRUE(save(before));
  const std::string old_content = read_file();
  // Well past the limit below, so the write has begun when the disk "fills".
  const Account after{"https://api.example", std::string(4096, 't'), "Ann", "ann@example.com", "", true};

  Result<> saved;
  {
    FileSizeLimit full_disk(64);
    saved = save(after);
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "write " + file().string() + ": file too large");
  EXPECT_EQ(read_file(), old_content) << "signed in as before, not cut short";
  EXPECT_EQ(entries(file().parent_path()), std::vector<std::string>{"account.json"}) << "no temporary left";
  ASSERT_TRUE(load());
  EXPECT_EQ(*load(), before);

  // With room again the new account replaces the old one whole, private, and alone.
  ASSERT_TRUE(save(after));
  EXPECT_EQ(*load(), after);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(file().parent_path()), std::vector<std::string>{"account.json"});
}

TEST_F(File, RewritingAFileWithLooserBitsMakesItPrivate) {
  const Account account{"https://api.example", "tok", "Ann", "", "", false};
  for (const unsigned loose : {0644u, 0666u, 0604u, 0640u, 0700u}) {
    write_file("{}");
    ASSERT_EQ(::chmod(file().c_str(), loose), 0);
    ASSERT_TRUE(save(account));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << loose;
  }
}
#endif

#ifdef _WIN32
// Windows will not replace a file that another program holds open without sharing (an
// editor, a virus scanner): the save fails at its last step, and the old file stays alone.
TEST_F(File, ASaveThatCannotReplaceAHeldFileLeavesItWhole) {
  const Account before{"https://api.example", "old-token", "Ann", "", "", false};
  ASSERT_TRUE(save(before));
  const std::string old_content = read_file();
  const HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto saved = save(Account{"https://api.example", "new-token", "Ann", "", "", false});
  ::CloseHandle(held);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("rename ")) << saved.error().message();
  EXPECT_EQ(read_file(), old_content);
  EXPECT_EQ(entries(file().parent_path()), std::vector<std::string>{"account.json"}) << "no temporary left";
}
#endif

TEST_F(File, LoadGivesNotSignedInForAMissingOrUnusableFileAndKeepsIt) {
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotSignedIn));

  for (const std::string content : {"not json", R"({"api":"x","token":"","name":"n"})", R"({"api":"x"})",
                                    R"({"api":"x","token":5})"}) {
    write_file(content);
    auto loaded = load();
    ASSERT_FALSE(loaded) << content;
    EXPECT_TRUE(is(loaded.error(), ErrNotSignedIn)) << content;
    EXPECT_EQ(read_file(), content) << "the file stays as it was";
  }

  write_file(R"({"api":"x","token":"t","name":"n","future":{"member":1}})");
  auto tolerant = load();
  ASSERT_TRUE(tolerant);
  EXPECT_EQ(tolerant->token, "t");
}

TEST_F(File, LoadReportsAReadErrorAsItIs) {
  write_file(R"({"api":"x","token":"t","name":"n"})");
#ifdef _WIN32
  // Windows reads a file whatever its attributes; another program holding it open without
  // sharing (an editor, a virus scanner) is what keeps it from us there.
  const HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto loaded = load();
  ::CloseHandle(held);
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
  std::filesystem::permissions(file(), std::filesystem::perms::none);
  auto loaded = load();
#endif
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(is(loaded.error(), ErrNotSignedIn));
  EXPECT_EQ(loaded.error().message(), "open " + file().string() + ": permission denied");
}

TEST_F(File, LoadReportsADirectoryInPlaceOfTheFile) {
  std::filesystem::create_directories(file());
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(is(loaded.error(), ErrNotSignedIn));
  EXPECT_EQ(loaded.error().message(), "read " + file().string() + ": is a directory");
}

TEST_F(File, SaveReportsAnUnwritableDirectory) {
  std::ofstream(config.path() / "parlox") << "a file where the directory should be";
  auto saved = save(Account{"a", "t", "n", "", "", false});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "mkdir " + (config.path() / "parlox").string() + ": not a directory");
}

TEST_F(File, ForgetDeletesAndNeverFails) {
  forget();
  write_file(R"({"api":"x","token":"t","name":"n"})");
  forget();
  EXPECT_FALSE(std::filesystem::exists(file()));
}

#ifdef _WIN32
TEST(ConfigDir, IsAppDataOrElseTheRoamingKnownFolder) {
  {
    testing::ScopedEnv app_data("APPDATA", "C:\\cfg");
    EXPECT_EQ(path()->string(), "C:\\cfg\\parlox\\account.json");
  }
  {
    testing::ScopedEnv app_data("APPDATA", "");
    auto known = path();
    ASSERT_TRUE(known) << known.error().message();
    EXPECT_TRUE(known->is_absolute()) << known->string();
    EXPECT_EQ(known->parent_path().parent_path().filename(), "Roaming") << known->string();
  }
}
#else
TEST(ConfigDir, FollowsTheXdgRulesOnLinux) {
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(path()->string(), "/cfg/parlox/account.json");
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "");
    testing::ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(path()->string(), "/home/ann/.config/parlox/account.json");
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(path().error().message(), "path in $XDG_CONFIG_HOME is relative");
    EXPECT_EQ(load().error().message(), "path in $XDG_CONFIG_HOME is relative");
  }
}
#endif

}  // namespace
}  // namespace parlox::account
