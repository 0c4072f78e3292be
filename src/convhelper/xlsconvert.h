// A legacy binary workbook as comma-separated text per sheet, written as
// converter frames: the part of the spreadsheet plugin that runs inside the
// contained converter process.
#pragma once

#include <string>

namespace tvx {

/// Shortest decimal text that reads back to `v`, ".0" after whole numbers.
std::string FormatFloatShortest(double v);

/// Converts the workbook the reader opens as `name` and writes its sheets
/// to `outFd`. Returns the process exit code; a damaged workbook is an
/// error frame with the reason and exit code 0.
int ConvertWorkbook(const char* name, int outFd);

}  // namespace tvx
