// SPDX-License-Identifier: ISC
#include <gtest/gtest.h>
#include <string>

#include "alias_rules.h"
#include "db.h"
#include "stamp.h"

using namespace std::string_literals;

namespace {

// Checks the alias text rules, the reading of stored text and the build time stamp by calling the
// functions directly on short inputs and comparing exact results. The tests share no state, so
// they can run in any order. Where a table drives a test, the failing row's value is printed with
// the failure.
TEST(AliasRules, CopyAndCompareDropOnlyLeadingBlanks)
{
    std::string dst = "old";
    ravenet::copy_trimmed(dst, " \tuser@host");
    EXPECT_EQ(dst, "user@host");
    // The target still holds the last result, so this also shows that a copy replaces the text
    // instead of appending to it.
    ravenet::copy_trimmed(dst, "user@host  ");
    EXPECT_EQ(dst, "user@host  ");
    // Blanks alone must empty the target, not leave the old text in it.
    ravenet::copy_trimmed(dst, " \v\f\r\n");
    EXPECT_EQ(dst, "");
    EXPECT_EQ(ravenet::compare_trimmed(" ops", "ops"), 0);
    EXPECT_EQ(ravenet::compare_trimmed("\t ops", " ops"), 0);
    EXPECT_NE(ravenet::compare_trimmed("ops ", "ops"), 0);
    EXPECT_NE(ravenet::compare_trimmed("Ops", "ops"), 0);
}

TEST(AliasRules, CompoundValues)
{
    const std::pair<std::string, bool> cases[] = {
        {"user@host, other", true}, {"a,b", true}, {"|/usr/local/bin/filter", true},
        {":include:/etc/list", true}, {"user@host:25", true}, {"host:name", true},
        {"x:include:", false},  // exactly ":include:" from the first ':'
        {":include:", false}, {"user@host", false}, {"a!b!c", false}, {"user", false}, {"", false},
    };
    for (const auto& [value, compound] : cases)
        EXPECT_EQ(ravenet::is_compound_value(value), compound) << value;
}

TEST(AliasRules, LocalPartOfRoutableAddresses)
{
    // A null user means not routable, while "" means routable with an empty local part. An '@'
    // outranks '!': "a!b@c" gives "a!b", but "a!b!c" gives "c".
    const std::pair<std::string, const char*> cases[] = {
        {"user@host", "user"}, {"user%relay@host", "user%relay"}, {"a@b@c", "a"}, {"@host", ""},
        {"host!user", "user"}, {"a!b!c", "c"}, {"a!b@c", "a!b"}, {"host!", ""},
        {"user", nullptr}, {"/var/mail/user", nullptr}, {"", nullptr},
    };
    for (const auto& [value, user] : cases) {
        // This marker must survive when the value is not routable.
        std::string got = "untouched";
        const bool routable = ravenet::local_part(value, got);
        EXPECT_EQ(routable, user != nullptr) << value;
        EXPECT_EQ(got, user ? user : "untouched") << value;
    }
}

TEST(AliasRules, ReservedKeys)
{
    for (const char* key : {"@", "@domain", "QD_MASTER_NAME", "QD_anything", "QD_"})
        EXPECT_TRUE(ravenet::is_reserved_key(key)) << key;
    for (const char* key : {"postmaster", "qd_x", "QD", "Q", "", " @"})
        EXPECT_FALSE(ravenet::is_reserved_key(key)) << key;
}

TEST(StoredText, StopsAtTheFirstNulOrTheSize)
{
    // The s suffix keeps the NUL inside the string; a plain literal would be measured only up to
    // it.
    EXPECT_EQ(mapdb::stored_text("user@host\0"s), "user@host");
    EXPECT_EQ(mapdb::stored_text("user@host"), "user@host");
    EXPECT_EQ(mapdb::stored_text("a\0b"s), "a");
    EXPECT_EQ(mapdb::stored_text(""), "");
    // Nothing past the given size is looked at.
    const char bytes[] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(mapdb::stored_text(std::string_view(bytes, 2)), "ab");
}

TEST(Stamp, BuildTimeHasAtLeastTenDigitsAndAll64Bits)
{
    EXPECT_EQ(ravenet::build_time_text(0), "0000000000");
    EXPECT_EQ(ravenet::build_time_text(999999999), "0999999999");
    EXPECT_EQ(ravenet::build_time_text(1797540570), "1797540570");
    // This is 2 to the power 32, which would come out as zeros if cut to 32 bits.
    EXPECT_EQ(ravenet::build_time_text(4294967296LL), "4294967296");
    EXPECT_EQ(ravenet::build_time_text(253402300799LL), "253402300799");
}

}  // namespace
