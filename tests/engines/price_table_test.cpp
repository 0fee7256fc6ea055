/*
 * Checks when an hourly price window applies and which price a table gives for an hour. The window
 * cases run as parameters: each builds a window and asks it about hours that must be in or out.
 * The table test then puts windows in order over a default price, so it relies on the same
 * start-included, end-excluded rule.
 */
#include "engines/router/price_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::engines {
namespace {

struct WindowCase {
    std::uint32_t start;
    std::uint32_t end;
    std::vector<std::uint32_t> inside;
    std::vector<std::uint32_t> outside;
};

class PriceWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PriceWindowTest, ContainsExactlyItsHours) {
    const auto& c = GetParam();
    // The price plays no part here: the two hours alone decide containment.
    const PriceWindow window{0.01, c.start, c.end};
    for (const auto h : c.inside) {
        EXPECT_TRUE(window.contains(h)) << c.start << "-" << c.end << " hour " << h;
    }
    for (const auto h : c.outside) {
        EXPECT_FALSE(window.contains(h)) << c.start << "-" << c.end << " hour " << h;
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, PriceWindowTest,
                         ::testing::Values(
                             // Same-day window: start included, end excluded.
                             WindowCase{8, 18, {8, 12, 17}, {0, 7, 18, 23}},
                             // Across midnight.
                             WindowCase{22, 6, {22, 23, 0, 5}, {6, 12, 21}},
                             WindowCase{23, 0, {23}, {0, 1, 22}},
                             // Start equal to end contains nothing, not the whole day.
                             WindowCase{5, 5, {}, {0, 4, 5, 6, 23}}, WindowCase{0, 0, {}, {0, 12, 23}},
                             // The whole day.
                             WindowCase{0, 24, {0, 12, 23}, {}}),
                         [](const ::testing::TestParamInfo<WindowCase>& param_info) {
                             // Test names may hold only letters, digits and underscores, so a
                             // range is written as From22To6, and each start and end pair must be
                             // unique in the suite.
                             return "From" + std::to_string(param_info.param.start) + "To" +
                                    std::to_string(param_info.param.end);
                         });

TEST(PriceTableTest, FirstContainingWindowWinsOtherwiseDefault) {
    const PriceTable table{0.034, {{0.02, 22, 6}, {0.01, 0, 12}}};
    EXPECT_DOUBLE_EQ(table.price_at(23), 0.02);
    EXPECT_DOUBLE_EQ(table.price_at(3), 0.02);  // both windows contain 3: the first one decides
    // Hour 6 is the excluded end of 22 to 6, so the search goes on to 0 to 12. Hour 12 is in
    // neither and gets the default.
    EXPECT_DOUBLE_EQ(table.price_at(6), 0.01);
    EXPECT_DOUBLE_EQ(table.price_at(12), 0.034);
    EXPECT_DOUBLE_EQ((PriceTable{0.0368, {}}.price_at(7)), 0.0368);
}

}  // namespace
}  // namespace vesk::engines
