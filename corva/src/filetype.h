// File-type classification of an object's first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corva {

// ClassifyBuffer returns these numbers and FileTypeNamesJson uses them as keys. A new type also
// needs a row in kTypes, or it will have no name there, and its value must not be negative because
// the matcher uses -1 for no match.
enum FileTypeId : int {
    // Also the answer when no test recognises the data.
    kTypeBinary = 0,
    kTypeText = 1,
    kTypeEmpty = 2,
    kTypeZip = 3,
    kTypeGzip = 4,
    kTypeBzip2 = 5,
    kTypeTar = 6,
    kType7z = 7,
    kTypeRar = 8,
    kTypePdf = 9,
    kTypeRtf = 10,
    kTypeOle2 = 11,
    kTypeAccess = 12,
    kTypeSqlite = 13,
    kTypeMail = 14,
    kTypeXml = 15,
    kTypeHtml = 16,
    kTypeXz = 17,
    kTypeZstd = 18,
    kTypePng = 19,
    kTypeJpeg = 20,
    kTypeGif = 21,
    kTypeTiff = 22,
    kTypeElf = 23,
    kTypePe = 24,
    kTypePst = 25,
    kTypeCab = 26,
    kTypeMachO = 27,
    kTypeMp4 = 28,
    kTypeOgg = 29,
    kTypeWav = 30,
    kTypeWebp = 31,
    kTypeAvi = 32,
    kTypeLz4 = 33,
    kTypeCompress = 34,
    kTypeWoff = 35,
    kTypeWoff2 = 36,
    kTypeFlac = 37,
    kTypeMp3 = 38,
    kTypeClass = 39,
};

struct FileTypeName {
    int id;
    // Points to a string literal, so it is never freed.
    const char* mime;
};

// Stores the number of rows in *count, which must not be null, and returns a table that lives as
// long as the program.
const FileTypeName* FileTypeTable(size_t* count);

// Type number of the object whose first n bytes are b.
int ClassifyBuffer(const uint8_t* b, size_t n);

// {"0":"application/octet-stream",...}
std::string FileTypeNamesJson();

}  // namespace corva
