// A throwaway PostgreSQL server for a test that runs outside this build (the
// Windows build under Wine): starts it (support/pgserver.h), writes its
// connection parameters as one JSON object to the file named on the command
// line, and stops it when standard input ends (or after 15 minutes).
//   tvx-pgserve CONNECT_FILE
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/pgserver.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tvx-pgserve CONNECT_FILE\n";
        return 2;
    }
    try {
        tvxtest::PgServer pg;
        nlohmann::json c = nlohmann::json::object();
        for (const auto& [k, v] : pg.Params()) c[k] = v;
        c["port"] = pg.Port();
        // Whole or not at all: the reader polls for the file.
        const std::string tmp = std::string(argv[1]) + ".tmp";
        std::ofstream(tmp) << c.dump();
        std::filesystem::rename(tmp, argv[1]);
        pollfd p{0, POLLIN, 0};
        char b[256];
        while (::poll(&p, 1, 900000) > 0 && ::read(0, b, sizeof b) > 0) {
        }
    } catch (const std::exception& e) {
        std::cerr << "tvx-pgserve: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
