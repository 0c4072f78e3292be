// The extension registries: connector declarations are consistent, and an
// extension in its own folder is named nowhere else in the product's code,
// build or scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sqlscan/connectorregistry.h"

namespace {

namespace fs = std::filesystem;
using namespace tvx;

TEST(ConnectorDeclarations, NamesOrdersAndAliasesHaveOneOwner) {
    const auto declared = sqlscan::DeclaredConnectors();
    ASSERT_GE(declared.size(), 7u);
    std::map<std::string, std::string> owner;  // name or alias -> connector
    std::set<int> orders;
    for (const auto& c : declared) {
        EXPECT_TRUE(orders.insert(c.order).second) << c.name << ": order " << c.order << " taken";
        auto [it, fresh] = owner.emplace(c.name, c.name);
        EXPECT_TRUE(fresh) << c.name << " declared twice";
    }
    for (const auto& c : declared)
        for (const auto& a : c.aliases) {
            auto [it, fresh] = owner.emplace(a, c.name);
            EXPECT_TRUE(fresh || it->second == c.name)
                << "alias " << a << " of " << c.name << " is " << it->second << "'s";
        }
    // The registry keeps the declared order.
    const auto& entries = sqlscan::ModuleRegistry::Get().Entries();
    ASSERT_EQ(entries.size(), declared.size());
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, declared[i].name);
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files that make up the product and its build, outside `folder`.
std::vector<fs::path> ProductFilesOutside(const fs::path& folder) {
    const fs::path root = TVX_SOURCE_DIR;
    std::vector<fs::path> out = {root / "CMakeLists.txt"};
    for (const char* dir : {"src", "cmake", "scripts", "packaging", "tools", "bench"})
        for (const auto& e : fs::recursive_directory_iterator(root / dir))
            if (e.is_regular_file() &&
                e.path().string().rfind((root / folder).string() + "/", 0) != 0)
                out.push_back(e.path());
    return out;
}

// Adding a plugin or connector is a new folder: what names these two lives in it.
TEST(ExtensionFolders, AFolderedExtensionIsNamedOnlyInItsFolder) {
    const struct {
        const char* folder;
        std::vector<std::string> names;
    } cases[] = {
        {"src/plugins/archive/xz", {"XzScan", "xzscan", "plugins/archive/xz", "liblzma"}},
        {"src/sqlscan/connectors/mongo",
         {"LoadMongoConnector", "connectors/mongo", "libmongoc-1.0", "libmongoc-dev",
          "TVX_WITH_MONGO", "\"mongodb\"", "libmongoc", "MONGOC_"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::is_directory(fs::path(TVX_SOURCE_DIR) / c.folder)) << c.folder;
        const auto files = ProductFilesOutside(c.folder);
        ASSERT_GT(files.size(), 100u);
        for (const auto& f : files) {
            const std::string text = ReadAll(f);
            for (const auto& n : c.names)
                EXPECT_EQ(text.find(n), std::string::npos) << f << " names " << n;
        }
    }
}

}  // namespace
