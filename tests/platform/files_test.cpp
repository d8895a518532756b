/*
 * Checks file access on two levels: free functions that write, read, remove and rename-clean paths
 * on the real disk, and the FileStore interface with its disk and in-memory versions. The on-disk
 * tests work in a temporary directory and look past the return values at permission bits, inode
 * numbers and directory listings. The contract suite runs one sequence of calls against both
 * stores, so a difference between them shows as a failure in one. The remaining tests cover
 * injected write faults in the in-memory store and the turning of a string into a single path
 * component.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/SimWorld.h"
#include "tests/support/TempDir.h"

namespace tw::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  test::TempDir tmp{"tw-files"};
  // Bound to the path inside tmp, so tmp has to be declared, and thereby constructed, before it.
  const std::filesystem::path& dir = tmp.path();
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make the comparison
    // with a fixed list stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps just the permission bits. A file that cannot be examined gives 0, which matches none of
  // the expected modes, so a missing file fails the check.
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  const auto path = dir / "forward.list";
  ASSERT_TRUE(writeFileAtomically(path, std::string("first, longer content")));
  EXPECT_EQ(mode(path), 0600u);
  // One byte replaces 21, so any remainder of the old content would show in the read. The changed
  // protection also has to reach the file: its mode goes from 0600 to 0644.
  ASSERT_TRUE(writeFileAtomically(path, std::vector<std::uint8_t>{'x'}, FileProtection::None));
  EXPECT_EQ(readTextFile(path, 100), std::optional<std::string>("x"));
  EXPECT_EQ(mode(path), 0644u);
  // Empty content is a valid file: the read gives an optional holding an empty string, not an
  // empty optional.
  ASSERT_TRUE(writeFileAtomically(path, std::string()));
  EXPECT_EQ(readTextFile(path, 100), std::optional<std::string>(""));
  EXPECT_EQ(entries(), std::vector<std::string>{"forward.list"});
  // A missing parent directory is not created; the write fails and the listing stays as it was.
  EXPECT_FALSE(writeFileAtomically(dir / "missing" / "f", std::string("y")));
  EXPECT_EQ(entries(), std::vector<std::string>{"forward.list"});
}

TEST_F(FilesTest, ReadsAreBounded) {
  const auto path = dir / "f";
  ASSERT_TRUE(writeFileAtomically(path, std::string(100, 'a')));
  // The bound is inclusive: 100 bytes pass with a limit of 100, while a limit of 99 gives nothing
  // at all instead of the first 99 bytes.
  EXPECT_EQ(readFile(path, 100)->size(), 100u);
  EXPECT_FALSE(readFile(path, 99));
  EXPECT_FALSE(readFile(dir / "none", 100));
  EXPECT_FALSE(readFile(dir, 100)) << "a directory is not a file";
  EXPECT_TRUE(fileExists(path));
  EXPECT_TRUE(removeFile(path));
  EXPECT_FALSE(removeFile(path));
  EXPECT_FALSE(fileExists(path));
}

// A device's file store keeps one contract whichever backend gives it: the file system, or a
// simulated device's memory.
class FileStoreContract : public ::testing::TestWithParam<bool> {
 protected:
  test::TempDir tmp{"tw-store"};
  SystemFileStore system;
  sim::SimFiles memory;
  // The two members have different types, so one branch is cast to the shared base to give the
  // conditional a single type. A parameter of true selects the memory store.
  FileStore& store() { return GetParam() ? static_cast<FileStore&>(memory) : system; }
};

TEST_P(FileStoreContract, WritesReadsRenamesAndRemovesWholeFiles) {
  FileStore& files = store();
  const auto path = tmp.path() / "list";
  const auto aside = tmp.path() / "list.damaged";
  const std::vector<std::uint8_t> first{1, 2, 3, 4}, second{9};
  EXPECT_FALSE(files.exists(path));
  EXPECT_FALSE(files.read(path, 100));
  ASSERT_TRUE(files.write(path, first));
  EXPECT_TRUE(files.exists(path));
  EXPECT_EQ(files.read(path, 4), first);
  EXPECT_FALSE(files.read(path, 3)) << "larger than the bound";
  ASSERT_TRUE(files.write(path, second, FileProtection::None));
  EXPECT_EQ(files.read(path, 100), second) << "replaced whole";
  // True means that the file holds these bytes, whether or not a write was needed to get there.
  EXPECT_TRUE(files.writeIfChanged(path, second));
  EXPECT_TRUE(files.writeIfChanged(path, first));
  EXPECT_EQ(files.read(path, 100), first);

  ASSERT_TRUE(files.rename(path, aside, FileProtection::Complete));
  EXPECT_FALSE(files.exists(path));
  EXPECT_EQ(files.read(aside, 100), first);
  EXPECT_FALSE(files.rename(path, aside, FileProtection::Complete)) << "nothing to move";
  EXPECT_TRUE(files.remove(aside));
  EXPECT_FALSE(files.remove(aside));
  EXPECT_FALSE(files.exists(aside));
}

INSTANTIATE_TEST_SUITE_P(Stores, FileStoreContract, ::testing::Bool(),
                         [](const auto& store) { return store.param ? "Memory" : "FileSystem"; });

// An unchanged file is not written again: on disk it keeps its inode, in memory no write is made.
TEST_F(FilesTest, WriteIfChangedLeavesAnUnchangedFileAlone) {
  SystemFileStore files;
  const auto path = dir / "list";
  // A file replaced by a new one gets another inode number, which shows a write even where the
  // content alone would not. A missing file gives 0.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(files.writeIfChanged(path, {1, 2}, FileProtection::None));
  const auto written = inode();
  ASSERT_TRUE(files.writeIfChanged(path, {1, 2}, FileProtection::None));
  EXPECT_EQ(inode(), written);
  ASSERT_TRUE(files.writeIfChanged(path, {1, 2, 3}, FileProtection::None));
  EXPECT_NE(inode(), written);
  // Renaming applies the protection it is given: the file was written with None and ends with mode
  // 0600.
  ASSERT_TRUE(files.rename(path, dir / "aside", FileProtection::Complete));
  EXPECT_EQ(mode(dir / "aside"), 0600u);

  sim::SimFiles memory;
  ASSERT_TRUE(memory.writeIfChanged(path, {1, 2}));
  ASSERT_TRUE(memory.writeIfChanged(path, {1, 2}));
  EXPECT_EQ(memory.writes(), 1u);
  ASSERT_TRUE(memory.writeIfChanged(path, {1}));
  EXPECT_EQ(memory.writes(), 2u);
}

// What a test injects into a simulated device's files: a failed write changes nothing, a torn one
// leaves the first bytes; each hits the n-th write from now, once.
TEST(SimFiles, FailedAndTornWritesAndTheirProtection) {
  sim::SimFiles files;
  const std::filesystem::path dir = "/device/Documents";
  const std::vector<std::uint8_t> old{1, 1}, next{2, 2, 2, 2, 2};
  ASSERT_TRUE(files.write(dir / "f", old, FileProtection::None));
  EXPECT_EQ(files.protection(dir / "f"), FileProtection::None);

  // The count starts at the next write: the one to "g" is the first and succeeds, the one to "f"
  // is the second and fails.
  files.failWrite(2);
  EXPECT_TRUE(files.write(dir / "g", next));
  EXPECT_FALSE(files.write(dir / "f", next));
  EXPECT_EQ(files.read(dir / "f", 100), old) << "a failed write changes nothing";
  EXPECT_TRUE(files.write(dir / "f", old)) << "once";

  // The very next write is torn after 3 of its 5 bytes. It reports failure, yet the old content is
  // gone.
  files.tearWrite(1, 3);
  EXPECT_FALSE(files.write(dir / "f", next));
  EXPECT_EQ(files.read(dir / "f", 100), (std::vector<std::uint8_t>{2, 2, 2}));
  EXPECT_TRUE(files.write(dir / "f", next));
  EXPECT_EQ(files.read(dir / "f", 100), next);
  // Six calls to write so far, the failed and the torn one included, so the counter counts
  // attempts and not successes.
  EXPECT_EQ(files.writes(), 6u);

  ASSERT_TRUE(files.write("/device/Other", old));
  files.removeAll(dir);
  EXPECT_FALSE(files.exists(dir / "f"));
  EXPECT_FALSE(files.exists(dir / "g"));
  EXPECT_TRUE(files.exists("/device/Other")) << "only what lies under the directory";
}

TEST(SafeFileComponent, OneComponentOrNothing) {
  // Separators and NUL bytes become underscores, and the two special directory names become empty.
  // The NUL case passes its length, since a plain literal would end at the NUL.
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
  // 200 is even, so the cut falls exactly between two of the two-byte characters.
  const auto cut = safeFileComponent(longName);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, longName.substr(0, 200));
  // With one byte in front, 99 characters end at byte 199 and the next would need 201, so the
  // result stops at 199 instead of splitting it.
  const auto odd = safeFileComponent("x" + longName);
  EXPECT_EQ(odd.size(), 199u) << "cut inside a character";
}

}  // namespace
}  // namespace tw::platform
