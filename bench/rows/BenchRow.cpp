/*
 * Turns rows into tab-separated lines tagged "qv-bench-row" and back, so a suite can pick a
 * bench's rows out of its other output, and prints rows as an aligned table. A negative figure
 * prints as "-" and yields no ratio.
 */
#include "BenchRow.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

const char* const TAG = "qv-bench-row";

std::string _number(double value, const char* format) {
    char text[32] = "-";
    if (value >= 0) {
        snprintf(text, sizeof text, format, value);
    }
    return text;
}

// Enough digits for the smallest and the largest figures alike.
std::string _figure(double value) {
    // For example 123.4 prints as "123", 12.34 as "12.3", 1.234 as "1.23" and 0.01234 as "0.012".
    return _number(value, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : value >= 1 ? "%.2f" : "%.3f");
}

std::string _ratio(const BenchRow& row) {
    // A floor of 0, as for idle CPU, has no ratio, which also keeps the division below from
    // dividing by zero.
    if (row.measured < 0 || row.floor <= 0) {
        return "-";
    }
    return _number(row.measured / row.floor, "%.2fx");
}

} // namespace

std::string BenchRow_Line(const BenchRow& row) {
    char figures[64];
    // Nine significant digits carry the figures through parsing, and -1 comes back as -1, still
    // meaning not measured.
    snprintf(figures, sizeof figures, "%.9g\t%.9g", row.measured, row.floor);
    return std::string(TAG) + "\t" + row.what + "\t" + figures + "\t" + row.unit + "\t" + row.floorWhat;
}

std::optional<BenchRow> BenchRow_Parse(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) {
        fields.push_back(field);
    }
    // The tag and five fields make six; a tab inside the name, unit or floor text changes the
    // count, and the line is then not taken as a row.
    if (fields.size() != 6 || fields[0] != TAG) {
        return std::nullopt;
    }
    char* end = nullptr;
    BenchRow row{fields[1], strtod(fields[2].c_str(), &end), 0, fields[4], fields[5]};
    // Text left after the number means the field was not a number, and the whole line is refused.
    if (*end != '\0') {
        return std::nullopt;
    }
    row.floor = strtod(fields[3].c_str(), &end);
    if (*end != '\0') {
        return std::nullopt;
    }
    return row;
}

std::vector<BenchRow> BenchRow_ParseAll(const std::string& output) {
    std::vector<BenchRow> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (auto row = BenchRow_Parse(line)) {
            rows.push_back(*row);
        }
    }
    return rows;
}

bool BenchRow_Wanted(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rows") == 0) {
            // The last copy moves argv[argc], the terminating null pointer, down as well; only the
            // first "--rows" is removed.
            for (int j = i; j < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            return true;
        }
    }
    return false;
}

void BenchRow_Emit(bool wanted, const std::vector<BenchRow>& rows) {
    if (!wanted) {
        return;
    }
    for (const BenchRow& row : rows) {
        printf("%s\n", BenchRow_Line(row).c_str());
    }
}

void BenchRow_PrintTable(FILE* out, const std::vector<BenchRow>& rows) {
    fprintf(out, "%-48s %10s %10s %-4s %9s  %s\n", "case", "measured", "floor", "unit", "ratio", "floor is");
    for (const BenchRow& row : rows) {
        fprintf(out, "%-48s %10s %10s %-4s %9s  %s\n", row.what.c_str(), _figure(row.measured).c_str(),
                _figure(row.floor).c_str(), row.unit.c_str(), _ratio(row).c_str(), row.floorWhat.c_str());
    }
}
