/*
 * Checks how KCGenFileUtils joins, corrects, numbers and shortens file names, and how it tells
 * files from folders. The joining and correcting tests work on strings alone, while the others run
 * in a temporary folder that the fixture makes and removes for each test. Calls within a test
 * build on one another: MakeFileName makes the file whose name it returns, so asking again for the
 * same candidate yields the next number. FreeFileName numbers the same way but leaves the disk
 * alone, and FitFileName cuts a name so that a number still fits behind it.
 */
#include "host/general/file_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "host/general/string_util.h"

namespace {

namespace fs = std::filesystem;
using kstringutil::FromUtf8;
using kstringutil::ToUtf8;

class KCGenFileUtilsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::path(testing::TempDir()) / "file_utils_XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a buffer it may change.
    // m_folder is set only after success; a failed SetUp leaves it empty for TearDown.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern;
  }
  void TearDown() override { fs::remove_all(m_folder); }

  // Joined by hand rather than with MakeNamePath, so the disk tests don't depend on that function.
  std::u16string In(const std::u16string& name) const {
    return FromUtf8(m_folder.string()) + u"/" + name;
  }
  // Asks the file system itself instead of FileExists. fs::exists follows links, so a dangling one
  // reads as absent here.
  bool OnDisk(const std::u16string& name) const { return fs::exists(m_folder / ToUtf8(name)); }

  fs::path m_folder;
};

// An empty folder must add no slash, which would turn a relative name into one at the root; an
// empty extension must add no dot.
TEST(KCGenFileUtilsNamesTest, JoinsFoldersNamesAndExtensions) {
  EXPECT_EQ(KCGenFileUtils::MakeNamePath(u"/data", u"a.txt"), u"/data/a.txt");
  EXPECT_EQ(KCGenFileUtils::MakeNamePath(u"/data/", u"a.txt"), u"/data/a.txt");
  EXPECT_EQ(KCGenFileUtils::MakeNamePath(u"", u"a.txt"), u"a.txt");
  EXPECT_EQ(KCGenFileUtils::AddNameExtension(u"/data/a", u"zrs"), u"/data/a.zrs");
  EXPECT_EQ(KCGenFileUtils::AddNameExtension(u"/data/a", u".zrs"), u"/data/a.zrs");
  EXPECT_EQ(KCGenFileUtils::AddNameExtension(u"/data/a", u""), u"/data/a");
}

TEST(KCGenFileUtilsNamesTest, CorrectedNamesStayInsideTheirFolder) {
  // Forbidden characters are replaced one for one, and dots only where the name is nothing else:
  // ".." becomes "__", but "../x" becomes ".._x". A surrogate pair stays, a lone half is replaced.
  // The control character case passes its length, 7, because the embedded zero would end the
  // string early, and its literal is split because "c" would be read as another hex digit.
  const struct {
    std::u16string name;
    char16_t replacement;
    std::u16string expected;
  } cases[] = {
      {u"plain name.txt", u'_', u"plain name.txt"},
      {u"a/b", u'_', u"a_b"},
      {u"..", u'_', u"__"},
      {u".", u'-', u"-"},
      {u"...", u'_', u"___"},
      {u"../x", u'_', u".._x"},
      {u"", u'_', u"_"},
      {u"a\\b:c*d?e\"f<g>h|i", u'_', u"a_b_c_d_e_f_g_h_i"},
      {std::u16string(u"a\0b\x01\x1F\x7F"
                      u"c",
                      7),
       u'-', u"a-b---c"},
      {u"\u00DCber \U0001F600.txt", u'_', u"\u00DCber \U0001F600.txt"},
      {u"a\xD800"
       u"b\xDC00",
       u'_', u"a_b_"},
      {u"a/b", u'/', u"a_b"},  // a forbidden replacement is not used
      {u"..", u'.', u"__"},    // nor one that keeps the dots
      {u"a/b", u'\0', u"a_b"},
      {u"a:b", u'.', u"a.b"},
  };
  for (const auto& c : cases) {
    const std::u16string corrected = KCGenFileUtils::MakeFileNameCorrect(c.name, c.replacement);
    EXPECT_EQ(corrected, c.expected) << ToUtf8(c.name);
    // Normalising exposes an escape without touching the disk: an uncorrected ".." would give "/",
    // and "a/b" would have the parent "/folder/a".
    const fs::path joined = fs::path("/folder") / ToUtf8(corrected);
    EXPECT_EQ(joined.lexically_normal().parent_path(), fs::path("/folder")) << ToUtf8(c.name);
  }
}

TEST_F(KCGenFileUtilsTest, MakeFileNameNumbersTakenNamesBeforeTheExtension) {
  const struct {
    std::u16string candidate;
    std::u16string second, third;
  } cases[] = {
      {u"run.zrs", u"run (2).zrs", u"run (3).zrs"},
      {u"data", u"data (2)", u"data (3)"},
      {u".profile", u".profile (2)", u".profile (3)"},
      {u"a.tar.gz", u"a.tar (2).gz", u"a.tar (3).gz"},
      {u"\u00DCber.txt", u"\u00DCber (2).txt", u"\u00DCber (3).txt"},
  };
  // The three identical calls must run in this order, since each finds the files that the earlier
  // ones made. Numbering starts at 2 and goes before the last dot, unless that dot leads the name.
  for (const auto& c : cases) {
    EXPECT_EQ(KCGenFileUtils::MakeFileName(In(c.candidate), false, nullptr, 1), In(c.candidate));
    EXPECT_EQ(KCGenFileUtils::MakeFileName(In(c.candidate), false, nullptr, 1), In(c.second));
    EXPECT_EQ(KCGenFileUtils::MakeFileName(In(c.candidate), false, nullptr, 1), In(c.third));
    EXPECT_TRUE(OnDisk(c.candidate) && OnDisk(c.second) && OnDisk(c.third)) << ToUtf8(c.candidate);
  }
}

// The same numbering, but nothing is made: a name never stands empty before its file comes.
TEST_F(KCGenFileUtilsTest, FreeFileNameNumbersTakenNamesAndMakesNothing) {
  EXPECT_EQ(KCGenFileUtils::FreeFileName(In(u"run.zrs")), In(u"run.zrs"));
  EXPECT_FALSE(OnDisk(u"run.zrs"));
  std::ofstream(m_folder / "run.zrs") << "events";
  fs::create_symlink(m_folder / "nowhere", m_folder / "run (2).zrs");  // dangling, yet taken
  // The link's target is missing, so a check that followed links would wrongly offer "run
  // (2).zrs".
  EXPECT_EQ(KCGenFileUtils::FreeFileName(In(u"run.zrs")), In(u"run (3).zrs"));
  EXPECT_FALSE(OnDisk(u"run (3).zrs"));
  // The same answer again, because the first one reserved nothing; two callers can get one name
  // until either makes the file.
  EXPECT_EQ(KCGenFileUtils::FreeFileName(In(u"run.zrs")), In(u"run (3).zrs"));
}

std::u16string Repeat(const std::u16string& text, int times) {
  std::u16string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// 255 bytes of name less the 8 of " (10000)" leaves 247 for the name itself.
TEST_F(KCGenFileUtilsTest, FitFileNameCutsTheStemAtWholeCharacters) {
  const std::u16string a = u"a";
  const std::u16string e = u"\u00E9";         // 2 bytes of UTF-8
  const std::u16string cjk = u"\u6570";       // 3
  const std::u16string face = u"\U0001F600";  // 4, a surrogate pair
  // With ".zrs" or ".pbi", 243 of the 247 bytes remain for the stem: 121 two-byte characters, with
  // a byte unused, or 81 three-byte ones, which also drops " c1". After "aa", 241 bytes hold 60
  // four-byte characters. An extension that leaves the stem no room is cut as part of the name.
  const struct {
    const char* what;
    std::u16string name;
    std::u16string fitted;
  } cases[] = {
      {"short", u"run.zrs", u"run.zrs"},
      {"exactly the room", Repeat(a, 243) + u".zrs", Repeat(a, 243) + u".zrs"},
      {"one byte over", Repeat(a, 244) + u".zrs", Repeat(a, 243) + u".zrs"},
      {"two-byte characters", Repeat(e, 130) + u".pbi", Repeat(e, 121) + u".pbi"},
      {"85 CJK characters", Repeat(cjk, 85) + u" c1.pbi", Repeat(cjk, 81) + u".pbi"},
      {"a pair that would not fit whole", Repeat(a, 2) + Repeat(face, 70) + u".zrs",
       Repeat(a, 2) + Repeat(face, 60) + u".zrs"},
      {"only the last dot starts the extension", Repeat(a, 250) + u".tar.gz",
       Repeat(a, 244) + u".gz"},
      {"no extension", Repeat(a, 300), Repeat(a, 247)},
      {"a leading dot names the file", u"." + Repeat(a, 300), u"." + Repeat(a, 246)},
      {"an extension that leaves no room", u"x." + Repeat(a, 300), u"x." + Repeat(a, 245)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string fitted = KCGenFileUtils::FitFileName(c.name);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(ToUtf8(fitted).size(), 247u);
    EXPECT_EQ(FromUtf8(ToUtf8(fitted)), fitted) << "no half of a pair is left";
    // With the longest numbering the name still makes a file.
    const std::u16string numbered = fitted + u" (10000)";
    // MakeFileName can return its candidate without making anything, as in a missing folder, so
    // the file is looked for too.
    EXPECT_TRUE(KCGenFileUtils::MakeFileName(In(numbered), false, nullptr, 1) == In(numbered) &&
                OnDisk(numbered));
  }
}

// A search for the last dot in the whole path would number the folder, giving "dir (2).d/file".
TEST_F(KCGenFileUtilsTest, MakeFileNameLooksAtTheNameNotTheFolder) {
  ASSERT_TRUE(KCGenFileUtils::Create_Directory(In(u"dir.d")));
  EXPECT_EQ(KCGenFileUtils::MakeFileName(In(u"dir.d/file"), false, nullptr, 1), In(u"dir.d/file"));
  EXPECT_EQ(KCGenFileUtils::MakeFileName(In(u"dir.d/file"), false, nullptr, 1),
            In(u"dir.d/file (2)"));
  // A folder of the candidate's name takes the name as well.
  EXPECT_EQ(KCGenFileUtils::MakeFileName(In(u"dir.d"), false, nullptr, 1), In(u"dir (2).d"));
}

// The returned name doesn't show that the folder is missing, and the folder isn't made either.
TEST_F(KCGenFileUtilsTest, MakeFileNameInAMissingFolderGivesTheCandidateUnreserved) {
  const std::u16string candidate = In(u"missing/run.zrs");
  EXPECT_EQ(KCGenFileUtils::MakeFileName(candidate, false, nullptr, 1), candidate);
  EXPECT_FALSE(KCGenFileUtils::DirectoryExists(In(u"missing")));
}

TEST_F(KCGenFileUtilsTest, ConcurrentCallersNeverShareAName) {
  constexpr int kThreads = 16;
  constexpr int kCallsEach = 25;
  // Sized before the threads start, so each appends to its own list without a lock.
  std::vector<std::vector<std::u16string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        names[t].push_back(KCGenFileUtils::MakeFileName(In(u"shared.txt"), false, nullptr, 1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::u16string> distinct;
  for (const auto& list : names) distinct.insert(list.begin(), list.end());
  // The set drops duplicates, so 400 names from 16 times 25 calls means none was given twice.
  // Looking for a free name and taking it must therefore be one step.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kCallsEach));
  for (const std::u16string& name : distinct) EXPECT_TRUE(KCGenFileUtils::FileExists(name, false));
}

TEST_F(KCGenFileUtilsTest, TellsFilesFromFoldersAndMakesNestedFolders) {
  const std::u16string nested = In(u"a/b/\u00E9");
  EXPECT_FALSE(KCGenFileUtils::DirectoryExists(nested));
  EXPECT_TRUE(KCGenFileUtils::Create_Directory(nested));
  EXPECT_TRUE(KCGenFileUtils::Create_Directory(nested));  // already there
  // The UTF-16 name must reach the disk as the UTF-8 bytes C3 A9.
  EXPECT_TRUE(fs::is_directory(m_folder / "a" / "b" / "\xC3\xA9"));
  EXPECT_TRUE(KCGenFileUtils::DirectoryExists(nested));
  EXPECT_FALSE(KCGenFileUtils::FileExists(nested, false));
  // The second argument decides whether a folder counts as existing.
  EXPECT_TRUE(KCGenFileUtils::FileExists(nested, true));

  const std::u16string file = KCGenFileUtils::MakeFileName(In(u"f.txt"), false, nullptr, 1);
  EXPECT_TRUE(KCGenFileUtils::FileExists(file, false));
  EXPECT_FALSE(KCGenFileUtils::DirectoryExists(file));
  // An existing folder counts as success, but a file holding the name does not.
  EXPECT_FALSE(KCGenFileUtils::Create_Directory(file));
  EXPECT_FALSE(KCGenFileUtils::Create_Directory(u""));
  EXPECT_FALSE(KCGenFileUtils::FileExists(In(u"none"), true));
}

}  // namespace
