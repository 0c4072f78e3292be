// PDF documents and Outlook messages turned into converter frames: the part
// of those plugins that runs inside the contained converter process (and,
// uncontained, where a fuzzer drives the readers in its own process).
//
// PDF ("pdf"): per page read, kFrameBegin "page_<n>", its text as kFrameText
// (UTF-8), kFrameEnd; at most kMaxPdfPages pages.
//
// Outlook message ("msg"), a tree of frames:
//   kFrameMessage <fields>    a message starts; fields (AppendField form):
//                             headers, sender name, sender address, display
//                             To, subject, each absent when the file has none
//     kFrameBody, kFrameText*, kFrameEnd     its plain-text body
//     kFrameAttach <name>     an attachment starts, then its data as
//                             kFrameData*, or an attached message, or
//                             kFrameSkipped <where> when it has neither;
//                             then kFrameEnd
//     kFrameSkipped <where>   an attachment entry that is not a storage
//   kFrameEnd                 the message ends
// Property texts are UTF-8 where the file stores UTF-16, else its 8-bit bytes.
// A reader's failure is kFrameError with the reason.
#pragma once

namespace tvx {

inline constexpr int kMaxPdfPages = 10;

inline constexpr char kFrameMessage = 'M';
inline constexpr char kFrameBody = 'b';
inline constexpr char kFrameAttach = 'A';
inline constexpr char kFrameData = 'd';
inline constexpr char kFrameSkipped = 'S';

/// Converts the document the readers open as `name`, writing frames to
/// `outFd`. Returns the process exit code (0 also for a damaged document,
/// which is an error frame).
int ConvertPdf(const char* name, int outFd);
int ConvertMsg(const char* name, int outFd);

/// Load what the readers load on first use (libgsf's types, the PDF reader's
/// global state), so that a forked converter finds them ready.
void WarmMsgReader();
void WarmPdfReader();

}  // namespace tvx
