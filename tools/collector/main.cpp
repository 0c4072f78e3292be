// tarvex-collector: development server for the agent's two channels.
#include <iostream>

#include "cnc/curve.h"
#include "collector.h"
#include "platform/console.h"
#include "report.h"

namespace {
void OnStop() { tvx::collector::Collector::RequestStop(); }
}  // namespace

int main(int argc, char** argv) {
    using namespace tvx::collector;
    if (argc > 1 && std::string(argv[1]) == "report")
        return RunReportCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout,
                                std::cerr);
    if (argc > 1 && std::string(argv[1]) == "keygen") {
        if (argc != 3) {
            std::cerr << "usage: tarvex-collector keygen FILE\n";
            return 2;
        }
        try {
            std::cout << tvx::WriteCurvePairFile(argv[2]).publicKey << "\n";
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "tarvex-collector: " << e.what() << "\n";
            return 1;
        }
    }
    std::optional<CollectorOptions> opts;
    try {
        opts = ParseCollectorArgs(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "tarvex-collector: " << e.what() << "\n\n" << CollectorUsage();
        return 2;
    }
    if (!opts) {
        std::cout << CollectorUsage();
        return 0;
    }
    tvx::platform::InstallStopHandler(OnStop);
    try {
        Collector c(std::move(*opts));
        return c.Run();
    } catch (const std::exception& e) {
        std::cerr << "tarvex-collector: " << e.what() << "\n";
        return 1;
    }
}
