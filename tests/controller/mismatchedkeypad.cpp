// A keypad module of another kovra: its entry's table is not this kovra's
// (here it holds nothing at all), so calling into it would crash.
extern "C" __attribute__((visibility("default"))) const char KovraKeypadBuild[] = "0.0.1/0";

extern "C" __attribute__((visibility("default"))) const void *KovraKeypadModule()
{
    static const void *const kTable[2] = {nullptr, nullptr};
    return kTable;
}
