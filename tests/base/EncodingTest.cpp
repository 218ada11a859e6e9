#include <gtest/gtest.h>

#include "base/Encoding.h"

TEST(Encoding, Base64RoundTrip) { EXPECT_EQ(LH::base64(LH::toBytes("hi")), "aGk="); }
