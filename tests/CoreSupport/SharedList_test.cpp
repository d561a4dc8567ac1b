#include "KelvoCore/Support/SharedList.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {

std::string joined(const SharedList<std::string>& list) {
  std::string out;
  for (const auto& item : list) out += item + " ";
  return out;
}

TEST(SharedList, CopiesShareTheElementsAndAChangeReachesOnlyItsOwnList) {
  SharedList<std::string> all{"a", "b", "c"};
  SharedList<std::string> copy = all;
  const SharedList<std::string> kept = all;
  EXPECT_TRUE(copy.sameList(all));

  // Changing one element copies that element only; the others stay shared.
  copy.edit(1) += "!";
  EXPECT_EQ(joined(copy), "a b! c ");
  EXPECT_EQ(joined(all), "a b c ");
  EXPECT_FALSE(copy.sameList(all));
  EXPECT_TRUE(copy.sameElement(0, all, 0));
  EXPECT_FALSE(copy.sameElement(1, all, 1));
  EXPECT_TRUE(copy.sameElement(2, all, 2));

  // Growing, shrinking and reordering one list leave the others as they were.
  all.push_back("d");
  all.erase(all.begin());
  all.insert(all.begin() + 1, "x");
  copy.pop_back();
  copy.emplace_back(3, 'z');
  EXPECT_EQ(joined(all), "b x c d ");
  EXPECT_EQ(joined(copy), "a b! zzz ");
  EXPECT_EQ(joined(kept), "a b c ");

  // A list no copy shares is changed in place.
  SharedList<std::string> alone{"p", "q"};
  const std::string* first = &alone[0];
  alone.edit(0) = "P";
  EXPECT_EQ(&alone[0], first);

  // Equal by content, shared or not; std algorithms see a random-access range.
  EXPECT_EQ(copy, (SharedList<std::string>{"a", "b!", "zzz"}));
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(copy, kept);
  EXPECT_EQ(std::find(kept.begin(), kept.end(), "c") - kept.begin(), 2);
  EXPECT_TRUE(SharedList<std::string>().empty());
  EXPECT_EQ(SharedList<std::string>(), SharedList<std::string>(std::vector<std::string>{}));
}

TEST(SharedList, AFilteredListSharesItsElementsWithTheWhole) {
  const SharedList<std::string> all{"keep 1", "drop", "keep 2"};
  SharedList<std::string> kept = all.filtered([](const std::string& s) { return s.starts_with("keep"); });
  EXPECT_EQ(joined(kept), "keep 1 keep 2 ");
  EXPECT_TRUE(kept.sameElement(0, all, 0));
  EXPECT_TRUE(kept.sameElement(1, all, 2));
  kept.edit(1) = "changed";
  EXPECT_EQ(joined(all), "keep 1 drop keep 2 ");
  EXPECT_TRUE(all.filtered([](const std::string&) { return false; }).empty());
}

}}  // namespace
