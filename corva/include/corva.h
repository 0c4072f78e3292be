/*
 * libcorva - card-number (PAN) and track-2 detection, and file-type
 * classification, for the Tarvex scan agent.
 *
 * The agent loads this library at run time (dlopen / LoadLibrary) from its
 * application folder and calls the plain C functions below; it never links
 * against it. Every function uses the C calling convention; `int` is 32 bits.
 *
 * ---------------------------------------------------------------------------
 * Strings
 *   LibraryVersionStr, GetLastErrorStr and FileTypeNames return a
 *   zero-terminated UTF-8 string allocated by the library. The caller hands it
 *   back to CFree. They return NULL only when memory runs out (NULL means the
 *   empty string and must not be freed).
 *
 * ---------------------------------------------------------------------------
 * ScanBuffer(data, length, result, result_size)
 *   Scans `length` bytes at `data` and writes one 14-byte record per hit into
 *   `result`. On entry *result_size is the capacity of `result` in bytes; on
 *   return it is the number of bytes used, always a multiple of 14.
 *
 *   Record, little-endian, packed:
 *     offset 0  u8   type     1 = card number (PAN), 2 = track 2
 *     offset 1  u8   subtype  0 = ordinary, 1 = proprietary-card BIN,
 *                             2 = custom BIN
 *     offset 2  u32  start    byte offset of the match's first byte
 *     offset 6  u32  end      byte offset just after the match
 *     offset 10 u32  line     line number of the match (see Lines)
 *   Records come in the order of their start offsets.
 *
 *   Status:
 *     < 0  error: nothing was scanned, *result_size is 0 (when the pointer is
 *          not NULL); GetLastErrorStr says what was wrong. Errors are bad
 *          arguments only: NULL data with a positive length, a negative length,
 *          NULL result_size, a negative capacity, NULL result with a positive
 *          capacity.
 *       0  the whole buffer was scanned and every hit is in the result.
 *     > 0  partial result: the result buffer could not hold every hit. The
 *          records written are valid and are the first hits of the buffer;
 *          GetLastErrorStr says how many hits were left out. The rest of the
 *          buffer was still read, so line numbers stay right for the next
 *          buffer of the same object.
 *   GetLastErrorStr is reset to "" at the start of every ScanBuffer call, so
 *   its text always belongs to the latest call.
 *
 * ---------------------------------------------------------------------------
 * What is a card number
 *   13 to 19 decimal digits that pass the Luhn check, whose prefix belongs to
 *   an issuer in the issuer table and whose length that issuer really issues
 *   (Visa 13/16/19; Mastercard 51-55 and 2221-2720, 16; American Express
 *   34/37, 15; Discover 6011, 644-649, 65, 16-19; JCB 3528-3589, 16-19; Diners
 *   Club 300-305, 3095, 36, 38-39; UnionPay 62 and 81; Maestro; Mir; RuPay;
 *   Troy; Verve; Elo; Hipercard; Dankort; UATP; and others - see README.md).
 *
 *   Layouts:
 *     - contiguous: 4111111111111111
 *     - groups separated by one space or one hyphen, the same separator
 *       throughout, in a layout cards are printed in: 4-4-4-4, 4-6-5, 4-6-4,
 *       4-4-4-4-3, 4-4-4-3, 4-4-5, 4-4-4-1, 4-4-4-4-1, 4-4-4-4-2.
 *       (4-4-4-2 is left out on purpose: it is the digit part of a GB IBAN.)
 *   Boundaries - a digit sequence is NOT a card number when it is:
 *     - part of a longer run of digits (more than 19),
 *     - glued to an ASCII letter on either side (hex strings, UUIDs, IBANs,
 *       order codes like SO0000...); the one exception is track 1, where the
 *       number follows "%B" and ends at "^",
 *     - preceded by '+' (international phone number),
 *     - the fraction or integer part of a decimal number (digit '.' run,
 *       run '.' digit),
 *     - for grouped layouts: part of a longer chain of digit groups - a digit
 *       group and a separator before it, or the same separator and a digit
 *       after it (IBANs, long reference numbers written in groups). A group
 *       before that ends a date or time ("2024-05-01 ", "12:30 ", "05/2027 ")
 *       does not count; when the extra group after a card is a date or time
 *       ("... 1111 12/27"), the card before it is still found.
 *   Buffer start and end are boundaries: a value that is exactly a card
 *   number (a database cell) is found.
 *
 * Track 2 (type 2)
 *   [';'] PAN ('=' or 'D') YYMM service-code discretionary-digits ['?']
 *   The PAN follows the card-number rules (contiguous digits); the month must
 *   be 01-12, the service code must not start with 0, and at most 40 digits may
 *   follow '='. The start and end sentinels are optional (track data is often
 *   stored without them); when present they are part of the match. A track 2
 *   hit replaces the PAN hit for the same digits (one record, type 2).
 *
 * Text encodings
 *   8-bit text (ASCII, UTF-8, single-byte code pages) and UTF-16 text, both
 *   little and big endian, at any byte alignment, are scanned in the same
 *   pass. Offsets are always byte offsets into the buffer; a UTF-16 match
 *   starts at the first byte of its first code unit and ends after the last
 *   byte of its last code unit. Only ASCII digits (U+0030-U+0039) count.
 *   ASCII-range UTF-16 reads the same as little endian from one byte and as
 *   big endian from the byte before; such a number is reported once, in the
 *   reading whose code units start at an even offset. For text that is not
 *   2-byte aligned the offsets are then one byte off; the digits are the same.
 *
 * Lines
 *   Line numbers start at 1 and count LF bytes (0x0A) before the match across
 *   all buffers of the current object; NewFile restarts the count at 1. CR LF
 *   counts once; a lone CR does not end a line.
 *
 * Buffers
 *   Each buffer is scanned on its own. A number split across two buffers of
 *   the same object is not found; callers that read an object in pieces
 *   should overlap the pieces or cut them at line ends.
 *
 * ---------------------------------------------------------------------------
 * ScanSettings(custom_bins, prop_card_bins, ignore_bins, overscan,
 *              overscan_custom)
 *   Each list is a string of items separated by blanks (commas, tabs and
 *   newlines are accepted too); NULL is an empty list. An item is a prefix of
 *   1 to 19 digits ("411111"), or a range of two prefixes of the same length
 *   joined by '-' ("510000-510099"). Other items are skipped; the return
 *   value is the number of skipped items (0 when every item was taken) and
 *   GetLastErrorStr names them by position (never by content).
 *
 *   A number's BIN class is that of the longest matching item of the three
 *   lists; on a tie ignored wins over custom, custom over proprietary.
 *     - ignored BIN: never reported (also as track 2).
 *     - custom BIN: reported with subtype 2 when it passes Luhn, whatever
 *       the issuer table says (any length 13-19).
 *     - proprietary-card BIN: reported with subtype 1 when it passes Luhn,
 *       whatever the issuer table says (any length 13-19).
 *   overscan != 0: also report Luhn-valid 13-19 digit numbers that no issuer
 *     claims (unknown prefix, or a length the issuer does not issue), with
 *     subtype 0. Layout and boundary rules still apply.
 *   overscan_custom != 0: custom-BIN numbers are reported even when they fail
 *     the Luhn check (private-label cards without a check digit).
 *   Settings stay in force for all later scans, until the next call.
 *
 * NewFile()
 *   The following buffers belong to a new object: the line count restarts.
 *
 * ---------------------------------------------------------------------------
 * FileTypeNames()
 *   JSON object mapping type numbers (decimal strings) to MIME names,
 *   e.g. {"0":"application/octet-stream","1":"text/plain",...}.
 * FileTypeFromBuffer(data, length)
 *   Classifies the first bytes of an object (the agent passes up to 1024) and
 *   returns a key of that map. Never fails: length <= 0 is "application/x-empty",
 *   unrecognised binary data is "application/octet-stream". Text (ASCII,
 *   UTF-8, 8-bit code pages, UTF-16 with or without BOM, text with a few stray
 *   control bytes) is "text/plain" unless a text format is recognised
 *   ("text/rtf", "text/x-mail" for mailboxes and mail messages, "text/html",
 *   "application/xml").
 *
 * ---------------------------------------------------------------------------
 * Threads and state
 *   The library keeps process-wide state: the settings, the current object's
 *   line count and the last error text. ScanSettings, NewFile, ScanBuffer and
 *   GetLastErrorStr serialise on one internal lock, so calls from several
 *   threads are safe, but they share one line count and one error text: use
 *   one scanner per process. FileTypeNames, FileTypeFromBuffer,
 *   LibraryVersionStr and CFree keep no state.
 *
 * The library never prints, logs or stores what it scans.
 */
#ifndef CORVA_H
#define CORVA_H

#if defined(_WIN32)
#define CORVA_API __declspec(dllexport)
#else
#define CORVA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CORVA_HTYPE_PAN = 1,
    CORVA_HTYPE_TRACK2 = 2,
    CORVA_STYPE_DEFAULT = 0,
    CORVA_STYPE_PROPCARD = 1,
    CORVA_STYPE_CUSTOMBIN = 2,
    CORVA_RECORD_SIZE = 14
};

CORVA_API char* LibraryVersionStr(void);
CORVA_API void CFree(void* p);
CORVA_API char* GetLastErrorStr(void);
CORVA_API int ScanSettings(const char* custom_bins, const char* prop_card_bins,
                           const char* ignore_bins, int overscan, int overscan_custom);
CORVA_API int NewFile(void);
CORVA_API int ScanBuffer(const void* data, int length, void* result, int* result_size);
CORVA_API char* FileTypeNames(void);
CORVA_API int FileTypeFromBuffer(const void* data, int length);

#ifdef __cplusplus
}
#endif

#endif /* CORVA_H */
