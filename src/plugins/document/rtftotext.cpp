#include "plugins/document/rtftotext.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

// Sorted for binary search.
constexpr std::string_view kDestinations[] = {
    "aftncn",
    "aftnsep",
    "aftnsepc",
    "annotation",
    "atnauthor",
    "atndate",
    "atnicn",
    "atnid",
    "atnparent",
    "atnref",
    "atntime",
    "atrfend",
    "atrfstart",
    "author",
    "background",
    "bkmkend",
    "bkmkstart",
    "blipuid",
    "buptim",
    "category",
    "colorschememapping",
    "colortbl",
    "comment",
    "company",
    "creatim",
    "datafield",
    "datastore",
    "defchp",
    "defpap",
    "do",
    "doccomm",
    "docvar",
    "dptxbxtext",
    "ebcend",
    "ebcstart",
    "factoidname",
    "falt",
    "fchars",
    "ffdeftext",
    "ffentrymcr",
    "ffexitmcr",
    "ffformat",
    "ffhelptext",
    "ffl",
    "ffname",
    "ffstattext",
    "field",
    "file",
    "filetbl",
    "fldinst",
    "fldrslt",
    "fldtype",
    "fname",
    "fontemb",
    "fontfile",
    "fonttbl",
    "footer",
    "footerf",
    "footerl",
    "footerr",
    "footnote",
    "formfield",
    "ftncn",
    "ftnsep",
    "ftnsepc",
    "g",
    "generator",
    "gridtbl",
    "header",
    "headerf",
    "headerl",
    "headerr",
    "hl",
    "hlfr",
    "hlinkbase",
    "hlloc",
    "hlsrc",
    "hsv",
    "htmltag",
    "info",
    "keycode",
    "keywords",
    "latentstyles",
    "lchars",
    "levelnumbers",
    "leveltext",
    "lfolevel",
    "linkval",
    "list",
    "listlevel",
    "listname",
    "listoverride",
    "listoverridetable",
    "listpicture",
    "liststylename",
    "listtable",
    "listtext",
    "lsdlockedexcept",
    "macc",
    "maccPr",
    "mailmerge",
    "maln",
    "malnScr",
    "manager",
    "margPr",
    "mbar",
    "mbarPr",
    "mbaseJc",
    "mbegChr",
    "mborderBox",
    "mborderBoxPr",
    "mbox",
    "mboxPr",
    "mchr",
    "mcount",
    "mctrlPr",
    "md",
    "mdPr",
    "mdeg",
    "mdegHide",
    "mden",
    "mdiff",
    "me",
    "mendChr",
    "meqArr",
    "meqArrPr",
    "mf",
    "mfName",
    "mfPr",
    "mfunc",
    "mfuncPr",
    "mgroupChr",
    "mgroupChrPr",
    "mgrow",
    "mhideBot",
    "mhideLeft",
    "mhideRight",
    "mhideTop",
    "mhtmltag",
    "mlim",
    "mlimloc",
    "mlimlow",
    "mlimlowPr",
    "mlimupp",
    "mlimuppPr",
    "mm",
    "mmPr",
    "mmaddfieldname",
    "mmath",
    "mmathPict",
    "mmathPr",
    "mmaxdist",
    "mmc",
    "mmcJc",
    "mmcPr",
    "mmconnectstr",
    "mmconnectstrdata",
    "mmcs",
    "mmdatasource",
    "mmheadersource",
    "mmmailsubject",
    "mmodso",
    "mmodsofilter",
    "mmodsofldmpdata",
    "mmodsomappedname",
    "mmodsoname",
    "mmodsorecipdata",
    "mmodsosort",
    "mmodsosrc",
    "mmodsotable",
    "mmodsoudl",
    "mmodsoudldata",
    "mmodsouniquetag",
    "mmquery",
    "mmr",
    "mnary",
    "mnaryPr",
    "mnoBreak",
    "mnum",
    "moMath",
    "moMathPara",
    "moMathParaPr",
    "mobjDist",
    "mopEmu",
    "mphant",
    "mphantPr",
    "mplcHide",
    "mpos",
    "mr",
    "mrPr",
    "mrad",
    "mradPr",
    "msPre",
    "msPrePr",
    "msSub",
    "msSubPr",
    "msSubSup",
    "msSubSupPr",
    "msSup",
    "msSupPr",
    "msepChr",
    "mshow",
    "mshp",
    "mstrikeBLTR",
    "mstrikeH",
    "mstrikeTLBR",
    "mstrikeV",
    "msub",
    "msubHide",
    "msup",
    "msupHide",
    "mtransp",
    "mtype",
    "mvertJc",
    "mvfmf",
    "mvfml",
    "mvtof",
    "mvtol",
    "mzeroAsc",
    "mzeroDesc",
    "mzeroWid",
    "nesttableprops",
    "nextfile",
    "nonesttables",
    "objalias",
    "objclass",
    "objdata",
    "object",
    "objname",
    "objsect",
    "objtime",
    "oldcprops",
    "oldpprops",
    "oldsprops",
    "oldtprops",
    "oleclsid",
    "operator",
    "panose",
    "password",
    "passwordhash",
    "pgp",
    "pgptbl",
    "picprop",
    "pict",
    "pn",
    "pnseclvl",
    "pntext",
    "pntxta",
    "pntxtb",
    "printim",
    "private",
    "propname",
    "protend",
    "protstart",
    "protusertbl",
    "pxe",
    "result",
    "revtbl",
    "revtim",
    "rsidtbl",
    "rxe",
    "shp",
    "shpgrp",
    "shpinst",
    "shppict",
    "shprslt",
    "shptxt",
    "sn",
    "sp",
    "staticval",
    "stylesheet",
    "subject",
    "sv",
    "svb",
    "tc",
    "template",
    "themedata",
    "title",
    "txe",
    "ud",
    "upr",
    "userprops",
    "wgrffmtfilter",
    "windowcaption",
    "writereservation",
    "writereservhash",
    "xe",
    "xform",
    "xmlattrname",
    "xmlattrvalue",
    "xmlclose",
    "xmlname",
    "xmlnstbl",
    "xmlopen",
};

struct Special {
    std::string_view word, out;
};
constexpr Special kSpecialChars[] = {
    {"par", "\n"},   {"sect", "\n\n"}, {"page", "\n\n"},  {"line", "\n"},      {"tab", "\t"},
    {"emdash", "-"}, {"endash", "-"},  {"emspace", " "},  {"enspace", " "},    {"qmspace", " "},
    {"bullet", "*"}, {"lquote", "'"},  {"rquote", "'"},   {"ldblquote", "\""}, {"rdblquote", "\""},
    {"row", "\n"},   {"cell", "|"},    {"nestcell", "|"},
};

// Keys as written: "A0" matches, "a0" does not.
constexpr Special kHexMap[] = {
    {"85", "..."}, {"91", "'"}, {"92", "'"}, {"93", "\""}, {"94", "\""},
    {"96", "-"},   {"97", "-"}, {"A0", " "}, {"B7", "."},
};

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int HexVal(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string_view> Lookup(const Special* table, size_t n, std::string_view key) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].word == key) return table[i].out;
    return std::nullopt;
}

}  // namespace

bool IsRtfDestination(std::string_view word) {
    return std::binary_search(std::begin(kDestinations), std::end(kDestinations), word);
}

size_t RtfDestinationCount() { return std::size(kDestinations); }

std::string rtf_to_text(std::string_view rtf) {
    static const bool sorted = std::is_sorted(std::begin(kDestinations), std::end(kDestinations));
    if (!sorted) throw TvxError("rtf_to_text: destination table out of order");

    bool ignorable = false;
    int64_t ucskip = 1;
    int64_t curskip = 0;
    // The states to restore, nested groups of one state sharing an entry.
    struct Saved {
        int64_t ucskip;
        bool ignorable;
        uint64_t count;
    };
    std::vector<Saved> stack;
    uint64_t deeper = 0;  // open groups past the cap, counted only
    std::string out;
    out.reserve(rtf.size() / 2);

    const size_t n = rtf.size();
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(rtf[k]); };

    while (i < n) {
        const unsigned char c = at(i);
        if (c == '\\' && i + 1 < n) {
            const unsigned char d = at(i + 1);
            if (IsLetter(d)) {
                // Control word: 1 to 32 letters, optional parameter, optional space.
                size_t j = i + 1;
                while (j < n && j - (i + 1) < 32 && IsLetter(at(j))) ++j;
                std::string_view word = rtf.substr(i + 1, j - (i + 1));
                std::optional<int64_t> param;
                size_t k = j;
                bool neg = k < n && at(k) == '-';
                if (neg) ++k;
                size_t digits = k;
                while (digits < n && digits - k < 10 && IsDigit(at(digits))) ++digits;
                if (digits > k) {
                    int64_t v = 0;
                    for (size_t q = k; q < digits; ++q) v = v * 10 + (at(q) - '0');
                    param = neg ? -v : v;
                    j = digits;
                }
                if (j < n && at(j) == ' ') ++j;
                i = j;

                curskip = 0;
                if (IsRtfDestination(word)) {
                    ignorable = true;
                } else if (ignorable) {
                    // dropped
                } else if (auto sp = Lookup(kSpecialChars, std::size(kSpecialChars), word)) {
                    out += *sp;
                } else if (word == "uc") {
                    if (!param) throw TvxError("rtf_to_text: \\uc without a numeric parameter");
                    ucskip = *param;
                } else if (word == "u") {
                    if (!param) throw TvxError("rtf_to_text: \\u without a numeric parameter");
                    int64_t code = *param;
                    if (code < 0) code += 65536;
                    if (code >= 0 && code <= 127)
                        out.push_back(static_cast<char>(code));
                    else
                        out += fmt::format("#[{}]#", code);
                    curskip = ucskip;
                }
                continue;
            }
            if (d == '\'' && i + 3 < n && HexVal(at(i + 2)) >= 0 && HexVal(at(i + 3)) >= 0) {
                // Hex escape.
                std::string_view digits = rtf.substr(i + 2, 2);
                i += 4;
                if (curskip > 0) {
                    --curskip;
                } else if (!ignorable) {
                    if (auto r = Lookup(kHexMap, std::size(kHexMap), digits))
                        out += *r;
                    else
                        out.push_back(
                            static_cast<char>(HexVal(digits[0]) * 16 + HexVal(digits[1])));
                }
                continue;
            }
            // Control symbol.
            i += 2;
            curskip = 0;
            if (d == '*') {
                ignorable = true;
            } else if (!ignorable) {
                if (d == '~')
                    out.push_back(static_cast<char>(0xA0));
                else if (d == '{' || d == '}' || d == '\\')
                    out.push_back(static_cast<char>(d));
            }
            continue;
        }
        if (c == '{' || c == '}') {
            ++i;
            curskip = 0;
            if (c == '{') {
                if (deeper == 0 && !stack.empty() && stack.back().ucskip == ucskip &&
                    stack.back().ignorable == ignorable)
                    ++stack.back().count;
                else if (deeper == 0 && stack.size() < kMaxRtfGroupStates)
                    stack.push_back({ucskip, ignorable, 1});
                else if (deeper++ == 0)
                    LOG_DEBUG(Log(),
                              "rtf_to_text: more than {} nested changes of group state: "
                              "deeper groups keep the state they leave",
                              kMaxRtfGroupStates);
            } else if (deeper > 0) {
                --deeper;  // a group past the cap: nothing to restore
            } else if (stack.empty()) {
                LOG_DEBUG(Log(), "rtf_to_text: unbalanced closing brace, rest of document dropped");
                ucskip = 0;
                ignorable = true;
            } else {
                ucskip = stack.back().ucskip;
                ignorable = stack.back().ignorable;
                if (--stack.back().count == 0) stack.pop_back();
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            while (i < n && (at(i) == '\r' || at(i) == '\n')) ++i;
            continue;
        }
        // Text byte (a trailing lone backslash included).
        ++i;
        if (curskip > 0)
            --curskip;
        else if (!ignorable)
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace tvx
