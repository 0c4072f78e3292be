// Test helper: writes each line of a file (taken as UTF-8 bytes, unlike the
// program's arguments) as one record of a trace ring, says "written", and
// holds the ring open (the shared memory lives only while someone holds it)
// until its input ends.
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "config/spinlog.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: spinlog_writer RING FILE" << std::endl;
        return 2;
    }
    try {
        tvx::SpinLog ring(argv[1]);
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
        for (std::string line; std::getline(in, line);) ring.log(line);
        std::cout << "written" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
    } catch (const std::exception& e) {
        std::cerr << "spinlog_writer: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
