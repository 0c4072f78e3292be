#include <cstdio>

int main(int, char**) {
    std::puts("tarvexagent: not assembled yet");
    return 0;
}
