// bench-row-size: prints the bytes one leaderboard row takes in the report's vector
// of rows, sizeof(export_row), for bench/exports to weigh a page's peak memory
// against the rows that every page must hold until all files are read.
#include <cstdio>

#include "report/report.h"

int main() {
    std::printf("%zu\n", sizeof(export_row));
    return 0;
}
