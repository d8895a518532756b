/*
 * Checks the file helpers against a real temporary directory: whole-file replacement with its
 * permission bits, reads with a size limit, and the cleaning of names into a single path
 * component. The fixture looks at the disk itself, through a directory listing and stat, so a
 * leftover file or a wrong mode shows up even when the helper reports success.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"

namespace tw::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  test::TempDir tmp{"tw-files"};
  const std::filesystem::path& dir = tmp.path();
  // Sorted, because directory_iterator gives no particular order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the nine permission bits, or 0 if the file cannot be examined.
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  const auto path = dir / "forward.list";
  ASSERT_TRUE(writeFileAtomically(path, std::string("first, longer content")));
  EXPECT_EQ(mode(path), 0600u);
  ASSERT_TRUE(writeFileAtomically(path, std::vector<std::uint8_t>{'x'}, FileProtection::None));
  EXPECT_EQ(readTextFile(path, 100), std::optional<std::string>("x"));
  EXPECT_EQ(mode(path), 0644u);
  ASSERT_TRUE(writeFileAtomically(path, std::string()));
  EXPECT_EQ(readTextFile(path, 100), std::optional<std::string>(""));
  EXPECT_EQ(entries(), std::vector<std::string>{"forward.list"});
  // A missing parent directory makes the write fail; it is not created.
  EXPECT_FALSE(writeFileAtomically(dir / "missing" / "f", std::string("y")));
  EXPECT_EQ(entries(), std::vector<std::string>{"forward.list"});
}

TEST_F(FilesTest, ReadsAreBounded) {
  const auto path = dir / "f";
  ASSERT_TRUE(writeFileAtomically(path, std::string(100, 'a')));
  EXPECT_EQ(readFile(path, 100)->size(), 100u);
  // The limit is inclusive, and a file over it is refused rather than cut short.
  EXPECT_FALSE(readFile(path, 99));
  EXPECT_FALSE(readFile(dir / "none", 100));
  EXPECT_FALSE(readFile(dir, 100)) << "a directory is not a file";
  EXPECT_TRUE(fileExists(path));
  EXPECT_TRUE(removeFile(path));
  EXPECT_FALSE(removeFile(path));
  EXPECT_FALSE(fileExists(path));
}

TEST(SafeFileComponent, OneComponentOrNothing) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Maria's phone", "Maria's phone"},
      {"a/b", "a_b"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"back\\slash", "back_slash"},
      {std::string("nul\0x", 5), "nul_x"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"...", "..."},
      {"log", "log"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileComponent(c.in), c.out) << c.in;

  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "\xc3\xa9";  // 300 bytes of two-byte characters
  const auto cut = safeFileComponent(longName);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, longName.substr(0, 200));
  // The extra byte shifts the two-byte characters: 1 + 99 * 2 = 199, and the next would end at
  // 201, past the limit of 200.
  const auto odd = safeFileComponent("x" + longName);
  EXPECT_EQ(odd.size(), 199u) << "cut inside a character";
}

}  // namespace
}  // namespace tw::platform
