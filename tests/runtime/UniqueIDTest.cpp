/*
 * Checks which texts UniqueID accepts, how it tells buddy identifiers from location ones, and how
 * it orders and compares them. One table drives the validation test: each row gives a text, the
 * kind demanded of it and the exact error message, or none if the text is valid. A row passes
 * either by giving its text back unchanged or by throwing InvalidArgException with that message.
 * The remaining tests build identifiers directly and use them as set and map keys.
 */
#include "runtime/UniqueID.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "platform/Exceptions.h"

namespace Velmora {
namespace {

const std::string LENGTH_MESSAGE = "Unique ID must be between 1 and 32 characters long";

enum class Demand { Either, Buddy, Location };

struct Case {
    std::string text;
    Demand demand;
    std::optional<std::string> error; // nullopt: valid
};

std::string invalid(const std::string& text) { return "Unique ID \"" + text + "\" is invalid"; }

std::vector<Case> cases() {
    const std::string letters32(32, 'a');
    // The leading "!" counts towards the length, so 1 + 79 gives 80 characters, the longest
    // location accepted. One more "z" makes 81 and is refused, with the same message that names
    // 32.
    const std::string locationOf80 = "!" + std::string(79, 'z');
    return {
        {"abc_1", Demand::Either, std::nullopt},
        {"0123456789_abcdefghijklmnopqrstu", Demand::Either, std::nullopt},
        {"a", Demand::Either, std::nullopt},
        {"_", Demand::Either, std::nullopt},
        {"Abc", Demand::Either, invalid("Abc")},
        {"a-b", Demand::Either, invalid("a-b")},
        {"abc ", Demand::Either, invalid("abc ")},
        {"ab\xc3\xa9", Demand::Either, invalid("ab\xc3\xa9")},
        {std::string("a\0b", 3), Demand::Either, invalid(std::string("a\0b", 3))},
        {"", Demand::Either, LENGTH_MESSAGE},
        {letters32, Demand::Either, std::nullopt},
        {letters32 + "a", Demand::Either, LENGTH_MESSAGE},
        {locationOf80, Demand::Either, std::nullopt},
        {locationOf80 + "z", Demand::Either, LENGTH_MESSAGE},
        {"!", Demand::Either, std::nullopt},
        {"!webstore_1", Demand::Either, std::nullopt},
        {"!Webstore", Demand::Either, invalid("!Webstore")},
        {"!!", Demand::Either, invalid("!!")},
        {"a!", Demand::Either, invalid("a!")},
        {"!abc", Demand::Buddy, "Invalid ID"},
        {"abc", Demand::Buddy, std::nullopt},
        {"a.c", Demand::Buddy, invalid("a.c")},
        {"abc", Demand::Location, "Invalid ID"},
        {"!abc", Demand::Location, std::nullopt},
        {"!a.c", Demand::Location, invalid("!a.c")},
        {"", Demand::Buddy, LENGTH_MESSAGE},
        // The length is checked before the kind, so an over-long text names the length.
        {"!" + std::string(80, 'a'), Demand::Buddy, LENGTH_MESSAGE},
    };
}

TEST(UniqueIDTest, ValidationTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE("text \"" + c.text + "\" demand " + std::to_string(static_cast<int>(c.demand)));
        const bool yes = true, no = false;
        // The constructor takes its demand as a pointer with three states: null accepts both
        // kinds, true insists on a buddy and false on a location. The pointed-to values are locals
        // that outlive both constructions below.
        const bool* demand = c.demand == Demand::Either ? nullptr : (c.demand == Demand::Buddy ? &yes : &no);
        if (!c.error) {
            UniqueID id(c.text, demand);
            EXPECT_EQ(id.toString(), c.text);
            continue;
        }
        // The error must come from the constructor itself. Another exception type is not caught
        // here and fails the test.
        try {
            UniqueID id(c.text, demand);
            ADD_FAILURE() << "accepted an invalid identifier";
        } catch (InvalidArgException& e) {
            EXPECT_EQ(e.getMessage(), *c.error);
        }
    }
}

TEST(UniqueIDTest, KindOfIdentifier) {
    EXPECT_TRUE(UniqueID("abc").isBuddyID());
    EXPECT_FALSE(UniqueID("!abc").isBuddyID());
    EXPECT_FALSE(UniqueID("!").isBuddyID());
    EXPECT_TRUE(UniqueID().empty());
}

TEST(UniqueIDTest, OrdersByTextAsKeys) {
    // Five identifiers go in and four come out, because the second "a" equals the first. "!" sorts
    // before the letters in ASCII, and "a" comes before "a_" as its prefix.
    std::set<UniqueID> ids{UniqueID("b"), UniqueID("a_"), UniqueID("a"), UniqueID("!z"), UniqueID("a")};
    std::vector<std::string> order;
    for (const UniqueID& id : ids)
        order.push_back(id.toString());
    EXPECT_EQ(order, (std::vector<std::string>{"!z", "a", "a_", "b"}));
    EXPECT_EQ(UniqueID("abc"), UniqueID(std::string("abc")));
    EXPECT_NE(UniqueID("abc"), UniqueID("abd"));

    std::map<UniqueID, int> byId;
    // Both keys are separate objects with equal text, so the second assignment must overwrite the
    // first entry instead of adding one.
    byId[UniqueID("x")] = 1;
    byId[UniqueID("x")] = 2;
    EXPECT_EQ(byId.size(), 1u);
}

} // namespace
} // namespace Velmora
