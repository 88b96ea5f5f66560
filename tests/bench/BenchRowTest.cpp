/*
 * Checks BenchRow's line format and parser, its taking of the --rows argument, and
 * BenchStatistics' median and percentiles.
 */
#include "BenchRow.h"
#include "BenchStatistics.h"

#include <gtest/gtest.h>

namespace {

// Doubles are compared with EXPECT_DOUBLE_EQ, so a value that went through text must come back
// within a few units in the last place.
void _expectSame(const BenchRow& got, const BenchRow& expected) {
    EXPECT_EQ(got.what, expected.what);
    EXPECT_DOUBLE_EQ(got.measured, expected.measured);
    EXPECT_DOUBLE_EQ(got.floor, expected.floor);
    EXPECT_EQ(got.unit, expected.unit);
    EXPECT_EQ(got.floorWhat, expected.floorWhat);
}

} // namespace

// A bench's output mixes its own table with its rows; the suite takes the rows, unmeasured ones included,
// and nothing else.
TEST(BenchRow, TheSuiteTakesBackExactlyTheRowsABenchPrinted) {
    // Values of -1 mark a row that was not measured; the parser must still take it.
    const std::vector<BenchRow> rows = {{"-U 1 MiB, packet form", 4.2123456, 0.51, "s", "45103 round trips"},
                                        {"idle connected link, CPU", 0.11, 0, "%", "nothing"},
                                        {"a row that failed", -1, -1, "us", "did not run"}};
    // A header line and a tagged line with too few fields come before the rows, and a tagged line
    // whose measured field is not a number comes after. The parser must skip all three.
    std::string output = "case  measured  floor\nqv-bench-row\tshort\t1\n";
    for (const BenchRow& row : rows) {
        output += BenchRow_Line(row) + "\n";
    }
    output += "qv-bench-row\tname\tnot a number\t1\ts\tfloor\n";
    const std::vector<BenchRow> got = BenchRow_ParseAll(output);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        _expectSame(got[i], rows[i]);
    }
}

TEST(BenchRow, RowsIsAnArgumentTheBenchTakesAwayBeforeReadingItsOwn) {
    char program[] = "bench", count[] = "300", rows[] = "--rows";
    char* argv[] = {program, count, rows, nullptr};
    int argc = 3;
    // The call removes "--rows", shifts argv down, shrinks argc to 2 and ends argv with nullptr. A
    // second call finds nothing and returns false.
    EXPECT_TRUE(BenchRow_Wanted(argc, argv));
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[1], "300");
    EXPECT_EQ(argv[2], nullptr);
    EXPECT_FALSE(BenchRow_Wanted(argc, argv));
}

TEST(BenchStatistics, PercentilesOfUnsortedValues) {
    const std::vector<double> values = {9, 1, 5, 3, 7, 2, 8, 4, 6, 10};
    // Sorted, the values are 1 to 10, and the median is 6, the upper of the two middle values. An
    // empty list gives -1.
    EXPECT_EQ(BenchStatistics_Median(values), 6);
    EXPECT_EQ(BenchStatistics_Percentile(values, 0.99), 10);
    EXPECT_EQ(BenchStatistics_Percentile(values, 0), 1);
    EXPECT_EQ(BenchStatistics_Median({}), -1);
}
