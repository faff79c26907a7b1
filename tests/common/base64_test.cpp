/*
 * Checks base64 encoding against fixed texts, then that decoding undoes it.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

using namespace corvexa;

// The standard's vectors, each length's padding, and every byte value back through the decoder.
TEST(Base64, EncodesTheStandardVectorsAndEveryByteBackAsItWas) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(common::base64_encode(bytes), text);
    }
    std::string all;
    // 7 and 256 share no factor, so each run of 256 steps meets every byte value once.
    for (int i = 0; i < 256 * 3 + 2; ++i) all += static_cast<char>(i * 7 % 256);
    // 37 leaves remainder 1 when divided by 3, so sizes 0, 37 and 74 need no, two and one padding
    // signs.
    for (std::size_t size = 0; size <= all.size(); size += 37) {
        SCOPED_TRACE(size);
        const std::string bytes = all.substr(0, size);
        auto back = common::base64_decode(common::base64_encode(bytes));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
}
