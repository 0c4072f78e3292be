// `tarvex-collector report`: the findings and per-job summaries of a results
// database as a table, CSV or JSON lines, for a person or another program.
// Every text passes the card-number mask on its way out, whatever the
// database holds.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tvx::collector {

enum class ReportFormat { Table, Csv, Json };

struct ReportOptions {
    std::string dbFile;              ///< --db (required)
    std::optional<std::string> jid;  ///< --job
    ReportFormat format = ReportFormat::Table;
};

/// Usage text of the report command.
std::string ReportUsage();

/// Options from the arguments after "report". Throws UsageError; nothing for --help.
std::optional<ReportOptions> ParseReportArgs(const std::vector<std::string>& args);

/// Writes the report. Throws TvxError when the database cannot be read or the
/// job is not in it.
void WriteReport(const ReportOptions& opts, std::ostream& out);

/// Card brand of a (masked) card number or track-2 text from its leading
/// digits and its length; "" when no issuer claims it.
std::string BrandOf(const std::string& number);

/// `tarvex-collector report ...`: exit code 0, 1 (database) or 2 (usage).
int RunReportCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tvx::collector
