// The ports of runtime.connect and tabs.connect without the engine: who gets a message and who
// hears that a port closed, also when a context goes away.

#include "extension_host/ports.h"

#include <gtest/gtest.h>

namespace tirvo::exthost {
namespace {

using Told = std::vector<std::pair<std::string, uint64_t>>;

TEST(Ports, MessagesAndClosesReachTheOtherSide) {
    PortTable t;
    ASSERT_TRUE(t.open("p", "ext", 1, {2, 3}));
    EXPECT_FALSE(t.open("p", "ext", 1, {2}));   // the id is in use
    EXPECT_FALSE(t.open("q", "ext", 1, {}));    // nobody to connect to
    EXPECT_EQ(t.recipients("p", "ext", 1), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(t.recipients("p", "ext", 3), (std::vector<uint64_t>{1}));
    // Another context or another extension is no end of the port.
    EXPECT_TRUE(t.recipients("p", "ext", 4).empty());
    EXPECT_TRUE(t.recipients("p", "andere", 1).empty());
    EXPECT_TRUE(t.close("p", "andere", 1).empty());
    // A receiver that closes leaves the port open for the other; the last one closes it.
    EXPECT_TRUE(t.close("p", "ext", 2).empty());
    EXPECT_EQ(t.recipients("p", "ext", 1), (std::vector<uint64_t>{3}));
    EXPECT_EQ(t.close("p", "ext", 3), (std::vector<uint64_t>{1}));
    EXPECT_EQ(t.size(), 0u);
    // The opener closes it for all.
    ASSERT_TRUE(t.open("r", "ext", 1, {2, 3}));
    EXPECT_EQ(t.close("r", "ext", 1), (std::vector<uint64_t>{2, 3}));
}

TEST(Ports, AContextThatGoesClosesItsPorts) {
    PortTable t;
    ASSERT_TRUE(t.open("a", "ext", 1, {2}));
    ASSERT_TRUE(t.open("b", "ext", 2, {1, 3}));
    ASSERT_TRUE(t.open("c", "ext2", 5, {6}));
    EXPECT_EQ(t.drop(2), (Told{{"a", 1}, {"b", 1}, {"b", 3}}));
    EXPECT_EQ(t.size(), 1u);
    t.drop_extension("ext2");
    EXPECT_EQ(t.size(), 0u);
    // At most 4096 ports.
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(t.open(std::to_string(i), "ext", 1, {2}));
    EXPECT_FALSE(t.open("mehr", "ext", 1, {2}));
}

}  // namespace
}  // namespace tirvo::exthost
