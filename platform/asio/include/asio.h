// Records, constants and host callbacks of the ASIO driver interface, laid out as a 64-bit Windows
// host compiled against them expects. Every `long` of the interface is the 32-bit LONG of LLP64,
// never the 64-bit long of this machine; the records keep their natural x64 alignment, and the
// static_asserts pin the sizes a host relies on.
#pragma once

#include <basetsd.h>

typedef LONG ASIOError;
typedef LONG ASIOBool;
typedef LONG ASIOSampleType;
typedef double ASIOSampleRate;

inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

// Result codes. ASE_SUCCESS answers `future` selectors that the driver supports.
inline constexpr ASIOError ASE_OK = 0;
inline constexpr ASIOError ASE_SUCCESS = 0x3f4847a0;
inline constexpr ASIOError ASE_NotPresent = -1000;
inline constexpr ASIOError ASE_HWMalfunction = -999;
inline constexpr ASIOError ASE_InvalidParameter = -998;
inline constexpr ASIOError ASE_InvalidMode = -997;
inline constexpr ASIOError ASE_SPNotAdvancing = -996;
inline constexpr ASIOError ASE_NoClock = -995;
inline constexpr ASIOError ASE_NoMemory = -994;

// 64-bit counts split into two 32-bit halves, high half first. Windows hosts are built without a
// native 64-bit member here, so the halves are the layout.
struct ASIOSamples {
    ULONG hi;
    ULONG lo;
};

// Nanoseconds, split like ASIOSamples.
struct ASIOTimeStamp {
    ULONG hi;
    ULONG lo;
};

inline constexpr ASIOSampleType ASIOSTInt16MSB = 0;
inline constexpr ASIOSampleType ASIOSTInt24MSB = 1;
inline constexpr ASIOSampleType ASIOSTInt32MSB = 2;
inline constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
inline constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
inline constexpr ASIOSampleType ASIOSTInt32MSB16 = 8;
inline constexpr ASIOSampleType ASIOSTInt32MSB18 = 9;
inline constexpr ASIOSampleType ASIOSTInt32MSB20 = 10;
inline constexpr ASIOSampleType ASIOSTInt32MSB24 = 11;
inline constexpr ASIOSampleType ASIOSTInt16LSB = 16;
inline constexpr ASIOSampleType ASIOSTInt24LSB = 17;
inline constexpr ASIOSampleType ASIOSTInt32LSB = 18;
inline constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
inline constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
inline constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
inline constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
inline constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
inline constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;
inline constexpr ASIOSampleType ASIOSTDSDInt8LSB1 = 32;
inline constexpr ASIOSampleType ASIOSTDSDInt8MSB1 = 33;
inline constexpr ASIOSampleType ASIOSTDSDInt8NER8 = 40;

// AsioTimeInfo::flags.
inline constexpr ULONG kSystemTimeValid = 1u << 0;
inline constexpr ULONG kSamplePositionValid = 1u << 1;
inline constexpr ULONG kSampleRateValid = 1u << 2;
inline constexpr ULONG kSpeedValid = 1u << 3;
inline constexpr ULONG kSampleRateChanged = 1u << 4;
inline constexpr ULONG kClockSourceChanged = 1u << 5;

// ASIOTimeCode::flags.
inline constexpr ULONG kTcValid = 1u << 0;
inline constexpr ULONG kTcRunning = 1u << 1;
inline constexpr ULONG kTcReverse = 1u << 2;
inline constexpr ULONG kTcOnspeed = 1u << 3;
inline constexpr ULONG kTcStill = 1u << 4;
inline constexpr ULONG kTcSpeedValid = 1u << 8;

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ULONG flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;
    char future[64];
};

struct ASIOTime {
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOClockSource {
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    LONG channel;
    ASIOBool isInput;
    ASIOBool isActive;
    LONG channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;
    LONG channelNum;
    void *buffers[2];
};

// The host's entry points. They are plain functions: a host keeps its own context.
struct ASIOCallbacks {
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void *message, double *opt);
    ASIOTime *(*bufferSwitchTimeInfo)(ASIOTime *params, LONG doubleBufferIndex, ASIOBool directProcess);
};

// Selectors of ASIOCallbacks::asioMessage.
inline constexpr LONG kAsioSelectorSupported = 1;
inline constexpr LONG kAsioEngineVersion = 2;
inline constexpr LONG kAsioResetRequest = 3;
inline constexpr LONG kAsioBufferSizeChange = 4;
inline constexpr LONG kAsioResyncRequest = 5;
inline constexpr LONG kAsioLatenciesChanged = 6;
inline constexpr LONG kAsioSupportsTimeInfo = 7;
inline constexpr LONG kAsioSupportsTimeCode = 8;
inline constexpr LONG kAsioMMCCommand = 9;
inline constexpr LONG kAsioSupportsInputMonitor = 10;
inline constexpr LONG kAsioSupportsInputGain = 11;
inline constexpr LONG kAsioSupportsInputMeter = 12;
inline constexpr LONG kAsioSupportsOutputGain = 13;
inline constexpr LONG kAsioSupportsOutputMeter = 14;
inline constexpr LONG kAsioOverload = 15;

// Selectors of IASIO::future.
inline constexpr LONG kAsioEnableTimeCodeRead = 1;
inline constexpr LONG kAsioDisableTimeCodeRead = 2;
inline constexpr LONG kAsioSetInputMonitor = 3;
inline constexpr LONG kAsioTransport = 4;
inline constexpr LONG kAsioSetInputGain = 5;
inline constexpr LONG kAsioGetInputMeter = 6;
inline constexpr LONG kAsioSetOutputGain = 7;
inline constexpr LONG kAsioGetOutputMeter = 8;
inline constexpr LONG kAsioCanInputMonitor = 9;
inline constexpr LONG kAsioCanTimeInfo = 10;
inline constexpr LONG kAsioCanTimeCode = 11;
inline constexpr LONG kAsioCanTransport = 12;
inline constexpr LONG kAsioCanInputGain = 13;
inline constexpr LONG kAsioCanInputMeter = 14;
inline constexpr LONG kAsioCanOutputGain = 15;
inline constexpr LONG kAsioCanOutputMeter = 16;

static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "two 32-bit halves");
static_assert(sizeof(AsioTimeInfo) == 48, "AsioTimeInfo as on x64 Windows");
static_assert(sizeof(ASIOTimeCode) == 88, "ASIOTimeCode as on x64 Windows");
static_assert(sizeof(ASIOTime) == 152, "ASIOTime as on x64 Windows");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource as on x64 Windows");
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo as on x64 Windows");
static_assert(sizeof(ASIOBufferInfo) == 24, "ASIOBufferInfo as on x64 Windows");
static_assert(sizeof(ASIOCallbacks) == 32, "four function pointers");
