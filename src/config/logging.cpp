// Placeholder outputs: plain stderr lines until the full set-up lands.
#include "config/logging.h"

#include <iostream>
#include <map>
#include <mutex>

namespace tvx::logging {

namespace {
std::mutex g_mu;
int g_master = DEBUG;
}  // namespace

bool Logger::IsEnabledFor(Level level) const { return level >= g_master; }

void Logger::Log(Level level, SrcLoc where, std::string_view, std::string message) const {
    std::lock_guard lk(g_mu);
    std::cerr << where.file << ":" << where.line << " " << where.func << " " << int(level) << " - "
              << message << "\n";
}

const Logger& GetLogger(const std::string& name) {
    static std::map<std::string, Logger> loggers;
    std::lock_guard lk(g_mu);
    return loggers.try_emplace(name, name).first->second;
}

void InitLogger(const CfgTree*, const std::optional<std::string>&) {}

std::optional<int> LevelFromName(std::string_view) { return std::nullopt; }

}  // namespace tvx::logging
