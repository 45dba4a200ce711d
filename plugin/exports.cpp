// The fixed answers. Bodies that read no argument are shared: one function
// each, exported under several names, so a host may call any of the names
// with whatever arguments its own prototype passes.
#include "quillet.h"
#include "startedprograms.h"

namespace {
constexpr char kDeviceName[] = "DOR Ozodu Vezuru";
}

const char *DeviceName(void) { return kDeviceName; }

quillet_bool CanMacroTune(void) { return 1; }
quillet_bool OpenDevice(void) __attribute__((alias("CanMacroTune"), nothrow));

quillet_bool NeedBitrate(void) { return 0; }
quillet_bool NeedCarrierFrequency(void) __attribute__((alias("NeedBitrate"), nothrow));

int32_t FindBitRate(void) { return 0; }
int32_t FindCarrierFrequency(void) __attribute__((alias("FindBitRate"), nothrow));
int32_t RecordCommand(void) __attribute__((alias("FindBitRate"), nothrow));

// Nothing to set up or close; the shared body only reaps the programs
// MacroTune started that have ended since (see startedprograms.h).
void InitDevice(void) { quillet::ReapEndedPrograms(); }
void CloseDevice(void) __attribute__((alias("InitDevice"), nothrow));
void PlayCommand(void) __attribute__((alias("InitDevice"), nothrow));
