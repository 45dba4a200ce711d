// A keypad program of another kovra: it would take the run in its own way
// (here it only says that it ran, and ends as if all went well).
#include <cstdio>

[[gnu::used]] static const char kBuild[] = "kovra-keypad build 0.0.1/0";

int main()
{
    std::fputs("kovra: the keypad program of another kovra ran\n", stderr);
    return 0;
}
