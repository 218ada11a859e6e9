// Who counts as one source when places are shared out, and which place goes when a source takes
// more than its share or all together take too many.
#include <gtest/gtest.h>

#include "quic/SourceShare.h"

using LH::Quic::placeToFree;
using LH::Quic::sourceOf;

namespace {

TEST(SourceShareTest, AnIPv4AddressOrAnIPv6SlashSixtyFourIsOneSource) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.168.1.20", "::ffff:192.168.1.20", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
      {"fd00:1::1", "fd00:2::1", false},
      // An IPv4 address is never the /64 of the IPv6 address that spells the same bytes.
      {"0.0.0.1", "::1", false},
      {"host.local", "host.local", true},
      {"host.local", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceOf(c.a) == sourceOf(c.b), c.same) << c.a << " " << c.b;
}

TEST(SourceShareTest, TheOldestOfASourceOverItsShareGoesThenTheOldestOfTheHeaviest) {
  using Holders = std::vector<std::string>;
  struct Case {
    const char* what;
    Holders holders;  // oldest first
    std::optional<size_t> freed;
  } cases[] = {
      {"within both bounds", {"a", "b", "a", "c"}, std::nullopt},
      {"a over its share of 2", {"a", "b", "a", "c", "a"}, 0},
      {"the newcomer's source over its share, older ones of others kept", {"b", "c", "a", "a", "a"}, 2},
      {"over the total of 6: the oldest of the heaviest, the lighter old one stays",
       {"d", "a", "b", "a", "b", "c", "c"}, 1},
      {"over the total, equal weights: the one whose oldest is older", {"a", "b", "c", "b", "c", "d", "a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(placeToFree(c.holders, 2, 6), c.freed);
  }
}

}  // namespace
