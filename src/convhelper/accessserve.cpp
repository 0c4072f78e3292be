#include "convhelper/accessserve.h"

#include <memory>

#include "config/sandbox.h"
#include "sqlscan/odbc.h"

namespace tvx {

namespace {

namespace sb = sandbox;
namespace odbc = sqlscan::odbc;

void SendRecord(int fd, const std::string& rec) {
    for (size_t at = 0; at < rec.size(); at += sb::kMaxFramePayload)
        sb::WriteFrame(fd, sb::kFrameReply, std::string_view(rec).substr(at, sb::kMaxFramePayload));
    sb::WriteFrame(fd, kFrameRecordEnd, {});
}

void SendResult(odbc::OdbcCursor& cur, int outFd) {
    std::string head;
    for (const auto& c : cur.Describe()) {
        const std::string type = std::to_string(c.sqlType), size = std::to_string(c.size);
        for (const std::string* s : {&c.name, &type, &size}) {
            std::string_view v(*s);
            AppendField(head, &v);
        }
    }
    sb::WriteFrame(outFd, kFrameHeader, head.substr(0, sb::kMaxFramePayload));
    std::string rec;
    while (cur.Next()) {
        rec.clear();
        for (int i = 0; i < cur.ColumnCount(); ++i) {
            std::string_view v;
            const bool have = cur.ColumnText(i, v);
            AppendField(rec, have ? &v : nullptr);
        }
        SendRecord(outFd, rec);
    }
    sb::WriteFrame(outFd, sb::kFrameDone, {});
}

}  // namespace

int ServeAccess(const std::string& driver, int inFd, int outFd, int64_t maxValueBytes) {
    std::unique_ptr<odbc::Connection> conn;
    std::unique_ptr<odbc::OdbcCursor> cur;
    try {
        // The driver manager reads its configuration and loads the driver
        // here; the driver opens the file by the input's name.
        conn = std::make_unique<odbc::Connection>(std::string("Driver=") + driver +
                                                  ";DBQ=" + sb::kInputName);
        cur = std::make_unique<odbc::OdbcCursor>(*conn, maxValueBytes);
    } catch (const std::exception& e) {
        sb::WriteFrame(outFd, sb::kFrameError, e.what());
        return 0;
    }
    // The catalogue and the rows are parsed from here on: filtered.
    sb::InstallFilter();
    sb::WriteFrame(outFd, sb::kFrameDone, {});
    sb::Frame req;
    while (sb::ReadFrame(inFd, req)) {
        try {
            if (req.type == kReqTables)
                cur->Tables();
            else if (req.type == kReqQuery)
                cur->Execute(req.data);
            else
                throw std::runtime_error("unknown request");
            SendResult(*cur, outFd);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            sb::WriteFrame(outFd, sb::kFrameError, std::string(e.what()).substr(0, 4096));
        }
    }
    return 0;
}

}  // namespace tvx
