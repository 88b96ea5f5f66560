#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// One row of the benchmark table: a figure of this project beside its floor, measured in the same run.
// Absolute figures vary between machines; the ratio between the two is the result.
struct BenchRow {
    std::string what;
    double measured = -1; // below 0: could not be measured
    double floor = -1;    // below 0: none measured; 0: the floor is nothing at all (idle CPU)
    std::string unit;
    std::string floorWhat;
};

// The machine-readable form of a row, one line: "qv-bench-row", then the fields, tab-separated.
std::string BenchRow_Line(const BenchRow& row);
// The row a line of that form holds; nothing for any other line.
std::optional<BenchRow> BenchRow_Parse(const std::string& line);
// Every row among the lines of a bench's output.
std::vector<BenchRow> BenchRow_ParseAll(const std::string& output);

// Takes a "--rows" argument away from argv (a bench asked by the suite for its rows); true when it was
// there.
bool BenchRow_Wanted(int& argc, char** argv);
// Prints the rows as lines of the machine-readable form when wanted.
void BenchRow_Emit(bool wanted, const std::vector<BenchRow>& rows);

// The table: case, measured, floor, ratio, what the floor is.
void BenchRow_PrintTable(FILE* out, const std::vector<BenchRow>& rows);
