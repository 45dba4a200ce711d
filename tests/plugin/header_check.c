/* Compiles quillet.h as C11; each function-pointer type must match its
 * prototype, or the initialisers below fail to compile. */
#include "quillet.h"

/* One field per exported function, each typed with its function-pointer alias from quillet.h; the
   field order is the order the positional initialiser below must follow. */
struct QuilletExports {
    QuilletAddCommandFn addCommand;
    QuilletAddRemoteFn addRemote;
    QuilletCanMacroTuneFn canMacroTune;
    QuilletCloseDeviceFn closeDevice;
    QuilletCreateCommandFn createCommand;
    QuilletCreateRemoteFn createRemote;
    QuilletDeviceNameFn deviceName;
    QuilletFindBitRateFn findBitRate;
    QuilletFindCarrierFrequencyFn findCarrierFrequency;
    QuilletFreeRemotesFn freeRemotes;
    QuilletInitDeviceFn initDevice;
    QuilletLoadRemotesFn loadRemotes;
    QuilletMacroTuneFn macroTune;
    QuilletNeedBitrateFn needBitrate;
    QuilletNeedCarrierFrequencyFn needCarrierFrequency;
    QuilletOpenDeviceFn openDevice;
    QuilletPlayCommandFn playCommand;
    QuilletRecordCommandFn recordCommand;
    QuilletSaveRemotesFn saveRemotes;
};

/* Positional initialisation, so each function is matched to the field in the same place; C11
   allows no implicit conversion between incompatible function-pointer types, so each function's
   prototype must agree with its alias. */
const struct QuilletExports kQuilletExportsC = {
    AddCommand, AddRemote, CanMacroTune, CloseDevice, CreateCommand,
    CreateRemote, DeviceName, FindBitRate, FindCarrierFrequency, FreeRemotes,
    InitDevice, LoadRemotes, MacroTune, NeedBitrate, NeedCarrierFrequency,
    OpenDevice, PlayCommand, RecordCommand, SaveRemotes,
};
