// ExcelScan: every sheet of a legacy binary workbook (.xls) as comma-separated
// text, spooled in memory up to the engine's memory limit (20 MiB) and then in
// procured temporary space, scanned as [sheet "name"]. The workbook reader
// runs in the contained converter process; a crash or a limit there is this
// file's plugin error.
#include "plugins/document/xls/excelscan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "config/errors.h"
#include "config/sandbox.h"
#include "convhelper/xlsconvert.h"
#include "fsscan/iowrapper.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"

namespace tvx {

namespace {

namespace sb = sandbox;

// One sheet's text in its spool; the disk part may not pass the room the
// temporary space had when the sheet began.
class SheetSpool {
public:
    SheetSpool(ScanEngine& engine) : engine_(engine) {
        std::optional<uint64_t> room;
        folder_ = engine.tempmgr.Procure(&room);
        room_ = room;
        buf_ = std::make_unique<SpooledTempFile>(engine.inmem_limit, folder_);
    }
    void Write(std::string_view text) {
        written_ += text.size();
        if (room_ && written_ > static_cast<uint64_t>(engine_.inmem_limit) && written_ > *room_)
            throw CopyLimitError(fmt::format(
                "sheet text stopped at {} bytes, as more would pass the temporary space limit of "
                "{} bytes ({} bytes were free)",
                written_ - text.size(), engine_.tempmgr.Limit(), *room_));
        buf_->write(text);
    }
    std::unique_ptr<SpooledTempFile> Take() {
        buf_->seek(0);
        return std::move(buf_);
    }

private:
    ScanEngine& engine_;
    std::filesystem::path folder_;
    std::optional<uint64_t> room_;
    uint64_t written_ = 0;
    std::unique_ptr<SpooledTempFile> buf_;
};

void ExcelScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    // Web pages, CSV exports and renamed zip workbooks are often named .xls:
    // they go to the plugins of their content.
    RequireSignature(ctx, w, kOleSignature, "an OLE compound file");
    auto name = w.fp().name();
    if (!name) throw TvxError("ExcelScan needs a named file, the stream has no name");
    sb::UniqueInput input(*name);
    sb::Converter conv("xls", input.handle(), sb::LimitsFrom(engine.inCfg), {}, false, {},
                       &ConvertWorkbook);
    input.reset();

    sb::Frame f;
    std::unique_ptr<SheetSpool> sheet;
    std::string sheetName;
    while (conv.Next(f)) {
        switch (f.type) {
            case sb::kFrameBegin:
                sheetName = f.data;
                sheet = std::make_unique<SheetSpool>(engine);
                break;
            case sb::kFrameText:
                if (!sheet) throw sb::ConverterError("xls: sheet text outside a sheet");
                sheet->Write(f.data);
                break;
            case sb::kFrameEnd: {
                if (!sheet) throw sb::ConverterError("xls: sheet end outside a sheet");
                ScanContext child = ctx.extend(fmt::format("[sheet \"{}\"]", sheetName));
                engine.scan(child,
                            std::make_unique<IOWrapperRewindable>(sheet->Take(), IO_RANDOM_ACCESS));
                sheet.reset();
                break;
            }
            case sb::kFrameError:
                throw TvxError(f.data);
            default:
                throw sb::ConverterError(fmt::format("xls: unknown frame type {}", int(f.type)));
        }
    }
}

}  // namespace

TVX_REGISTER_PLUGIN(ExcelScan, IO_NAMED_FILE, true, &ExcelScan, .extensions = {".xls"});

}  // namespace tvx
