// A box is copied, moved, compared and destroyed through what it learnt when its value went in,
// so a struct can hold a box of a type that is only declared where the struct is copied.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "model/box.hpp"

namespace {

using qov_core::model::Box;

struct Later;  // complete only at the end of this file

// Everything here runs before Later is complete.
struct Holder {
    int n = 0;
    Box<Later> later;
    friend bool operator==(const Holder&, const Holder&) = default;
};

Holder with_later(int n, std::string text);
const std::string& text_of(const Holder& holder);

TEST(Box, HoldsATypeThatIsOnlyDeclared) {
    const Holder empty;
    EXPECT_FALSE(empty.later);
    EXPECT_EQ(empty, Holder{});

    Holder a = with_later(1, "one");
    const Holder copy = a;  // deep: the copy outlives the original's value
    a = with_later(1, "changed");
    ASSERT_TRUE(copy.later.has_value());
    EXPECT_EQ(text_of(copy), "one");
    EXPECT_NE(copy, a);
    EXPECT_EQ(copy, with_later(1, "one"));
    EXPECT_NE(copy, empty);

    Holder moved = std::move(a);
    EXPECT_FALSE(a.later);  // a moved-from box is empty
    EXPECT_EQ(text_of(moved), "changed");
    moved = copy;
    EXPECT_EQ(text_of(moved), "one");
    moved.later.reset();
    EXPECT_EQ(moved, (Holder{1, {}}));
}

struct Later {
    std::string text;
    friend bool operator==(const Later&, const Later&) = default;
};

Holder with_later(int n, std::string text) { return Holder{n, Box<Later>(Later{std::move(text)})}; }

const std::string& text_of(const Holder& holder) { return holder.later->text; }

}  // namespace
