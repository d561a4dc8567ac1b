/*
 * Round-trips texts through packed and appendUnpacked, then feeds in wrong lengths and damaged
 * bytes. The caller supplies the unpacked size, and output is appended to a string that may
 * already hold data.
 */
#include "KelvoCore/Support/Deflate.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kelvo;

TEST(Deflate, PackedTextsUnpackAfterWhatIsThereAndDamageIsCaught) {
  std::string repeated;
  for (int i = 0; i < 2000; ++i) repeated += R"({"agent":"codex","sessionID":")" + std::to_string(i) + "\"},";
  // The explicit length 9 keeps the leading NUL byte, which would otherwise end the string at
  // once.
  const std::string texts[] = {"", "a", std::string("\0\xff\xfe bytes", 9), repeated};
  for (const auto& text : texts) {
    const std::string packed = deflate::packed(text);
    std::string out = "before|";
    deflate::appendUnpacked(out, packed, text.size());
    EXPECT_EQ(out, "before|" + text);
  }
  EXPECT_LT(deflate::packed(repeated).size(), repeated.size() / 4);

  // A wrong length or damaged bytes throw and leave what was there.
  const std::string packed = deflate::packed("hello");
  std::string damaged = packed;
  damaged[damaged.size() / 2] ^= 0x5a;
  // "hello" has 5 bytes: 4 is too short, 6 too long, and the damaged copy comes with the right
  // length.
  for (const auto& [bytes, size] :
       {std::pair{packed, std::size_t{4}}, {packed, std::size_t{6}}, {damaged, std::size_t{5}}}) {
    std::string out = "kept";
    EXPECT_THROW(deflate::appendUnpacked(out, bytes, size), std::runtime_error);
    EXPECT_EQ(out, "kept");
  }
}
