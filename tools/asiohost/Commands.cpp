#include "Commands.h"

#include "Processors.h"
#include "SoxNullTest.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace asiohost {

namespace {

int Fail(const std::string &message, int code)
{
    std::fprintf(stderr, "vexlo-asiohost: %s\n", message.c_str());
    return code;
}

void PrintSummary(const StreamSummary &summary)
{
    std::printf("Streamed %.2f s at %.0f Hz, %ld frames per half, %d channels each way, %s samples\n", summary.seconds,
                summary.shape.rate, static_cast<long>(summary.shape.bufferSize), summary.shape.channels,
                FormatName(summary.shape.format));
    std::printf("  buffer switches %llu, late %llu, callback %.1f us on average, %.1f us at most\n",
                static_cast<unsigned long long>(summary.switches), static_cast<unsigned long long>(summary.late),
                summary.callbackAverageUs, summary.callbackMaxUs);
    if (summary.missedInterrupts) {
        std::printf("  missed interrupts (the driver's count) %u\n", *summary.missedInterrupts);
    }
    if (summary.resets != 0 || summary.rateChanges != 0) {
        std::printf("  resets the driver asked for %llu, rate changes it announced %llu\n",
                    static_cast<unsigned long long>(summary.resets),
                    static_cast<unsigned long long>(summary.rateChanges));
    }
}

// Opens the driver, runs `processor`, prints the summary; the exit code.
int Stream(const Options &options, Processor &processor, StreamSummary &summary)
{
    ComApartment apartment;
    std::string error;
    int code = kExitOk;
    DriverObject driver = OpenDriver(options.driver, error, code);
    if (!driver) {
        return Fail(error, code);
    }
    code = RunStream(driver, options.stream, processor, summary, error);
    if (code != kExitOk) {
        return Fail(error, code);
    }
    PrintSummary(summary);
    return kExitOk;
}

} // namespace

int ListDrivers()
{
    ComApartment apartment;
    std::vector<InstalledDriver> drivers;
    std::string error;
    if (!ListInstalledDrivers(drivers, error)) {
        return Fail(error, kExitNoDriver);
    }
    if (drivers.empty()) {
        return Fail("no ASIO driver is installed (HKEY_LOCAL_MACHINE\\Software\\ASIO is empty)", kExitNoDriver);
    }
    for (const InstalledDriver &driver : drivers) {
        std::printf("%s\n  description  %s\n  class        %s%s\n", driver.name.c_str(), driver.description.c_str(),
                    driver.clsidText.c_str(), driver.clsid ? "" : " (not a class id)");
    }
    return kExitOk;
}

int ShowInfo(const Options &options)
{
    ComApartment apartment;
    std::string error;
    int code = kExitOk;
    DriverObject driver = OpenDriver(options.driver, error, code);
    if (!driver) {
        return Fail(error, code);
    }
    char name[64] = {};
    driver->getDriverName(name);
    LONG inputs = 0, outputs = 0, inputLatency = 0, outputLatency = 0;
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    double rate = 0;
    if (driver->getChannels(&inputs, &outputs) != ASE_OK ||
        driver->getLatencies(&inputLatency, &outputLatency) != ASE_OK ||
        driver->getBufferSize(&minimum, &maximum, &preferred, &granularity) != ASE_OK ||
        driver->getSampleRate(&rate) != ASE_OK) {
        return Fail("the driver does not describe its device: " + driver.ErrorMessage(), kExitStreamFailed);
    }
    std::printf("Driver            %s, version %ld\n", name, static_cast<long>(driver->getDriverVersion()));
    std::printf("Channels          %ld in, %ld out\n", static_cast<long>(inputs), static_cast<long>(outputs));
    std::printf("Latencies         %ld in, %ld out (frames)\n", static_cast<long>(inputLatency),
                static_cast<long>(outputLatency));
    std::printf("Buffer sizes      %ld to %ld, preferred %ld, granularity %ld%s\n", static_cast<long>(minimum),
                static_cast<long>(maximum), static_cast<long>(preferred), static_cast<long>(granularity),
                granularity == -1 ? " (powers of two)" : "");
    std::printf("Sample rate       %.0f Hz\nRates it can run ", rate);
    constexpr std::array<double, 8> kRates = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    for (double candidate : kRates) {
        if (driver->canSampleRate(candidate) == ASE_OK) {
            std::printf(" %.0f", candidate);
        }
    }
    std::printf("\n");
    std::array<ASIOClockSource, 8> clocks{};
    LONG clockCount = static_cast<LONG>(clocks.size());
    if (driver->getClockSources(clocks.data(), &clockCount) == ASE_OK) {
        for (LONG i = 0; i < clockCount && i < static_cast<LONG>(clocks.size()); ++i) {
            std::printf("Clock source %ld    %s%s\n", static_cast<long>(clocks[static_cast<size_t>(i)].index),
                        clocks[static_cast<size_t>(i)].name,
                        clocks[static_cast<size_t>(i)].isCurrentSource ? " (current)" : "");
        }
    }
    // Channels named and typed alike are shown as one range.
    for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
        LONG count = isInput ? inputs : outputs;
        LONG first = 0;
        ASIOChannelInfo previous{};
        for (LONG channel = 0; channel <= count; ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = isInput;
            bool known = channel < count && driver->getChannelInfo(&info) == ASE_OK;
            bool same =
                known && channel > first && std::string(info.name) == previous.name && info.type == previous.type;
            if (channel > first && !same) {
                SampleFormat format{};
                std::printf("%s %ld-%ld  %s, %s\n", isInput ? "Inputs " : "Outputs", static_cast<long>(first),
                            static_cast<long>(channel - 1), previous.name,
                            FormatOf(previous.type, format) ? FormatName(format) : "another sample type");
                first = channel;
            }
            previous = info;
        }
    }
    return kExitOk;
}

int PlayFile(const Options &options, const std::string &path, bool convert)
{
    Audio audio;
    std::string error;
    if (!ReadWav(path, audio, error)) {
        return Fail(error, kExitUsage);
    }
    if (convert) {
        // The stream's shape is the driver's: find it first, then convert to it.
        ComApartment apartment;
        int code = kExitOk;
        DriverObject driver = OpenDriver(options.driver, error, code);
        if (!driver) {
            return Fail(error, code);
        }
        double rate = options.stream.rate.value_or(0);
        LONG inputs = 0, outputs = 0;
        if ((rate == 0 && driver->getSampleRate(&rate) != ASE_OK) || driver->getChannels(&inputs, &outputs) != ASE_OK) {
            return Fail("the driver does not describe its device: " + driver.ErrorMessage(), kExitStreamFailed);
        }
        audio = Converted(audio, static_cast<int>(rate), options.stream.channels.value_or(static_cast<int>(outputs)));
    }
    Options playing = options;
    // A file plays to its end, unless --seconds says less.
    playing.stream.seconds = std::min(options.stream.seconds, static_cast<double>(audio.Frames()) / audio.rate + 1.0);
    FilePlayer player(std::move(audio));
    StreamSummary summary;
    return Stream(playing, player, summary);
}

int PlayTone(const Options &options, double hertz)
{
    TonePlayer tone(hertz);
    StreamSummary summary;
    return Stream(options, tone, summary);
}

int Record(const Options &options, const std::string &path)
{
    Recorder recorder(path);
    StreamSummary summary;
    int code = Stream(options, recorder, summary);
    std::string error;
    if (!recorder.Finish(error)) {
        return Fail(error, kExitUsage);
    }
    if (code == kExitOk) {
        std::printf("Recorded %llu frames into %s", static_cast<unsigned long long>(recorder.FramesWritten()),
                    path.c_str());
        std::printf(recorder.FramesLost() != 0 ? " (%llu frames lost: the disk did not keep up)\n" : "\n",
                    static_cast<unsigned long long>(recorder.FramesLost()));
    }
    return code;
}

int CheckLoopback(const Options &options, bool withSox)
{
    Loopback loopback;
    StreamSummary summary;
    int code = Stream(options, loopback, summary);
    if (code != kExitOk) {
        return code;
    }
    bool held = true;
    uint64_t matched = 0;
    uint64_t dropouts = 0;
    uint64_t late = 0;
    const std::vector<Loopback::ChannelResult> results = loopback.Results();
    for (size_t channel = 0; channel < results.size(); ++channel) {
        const Loopback::ChannelResult &result = results[channel];
        matched += result.matched;
        dropouts = std::max(dropouts, result.dropouts);
        late += result.late;
        if (!result.locked || result.mismatched != 0) {
            held = false;
            std::printf("  channel %zu: %s, %llu halves matched, %llu corrupted\n", channel,
                        result.locked ? "corrupted halves" : "never came back",
                        static_cast<unsigned long long>(result.matched),
                        static_cast<unsigned long long>(result.mismatched));
        }
    }
    if (held && !results.empty()) {
        std::printf("Loopback sample-exact on all %zu channels: %llu halves matched, played halves come back %llu "
                    "frames later\n",
                    results.size(), static_cast<unsigned long long>(matched),
                    static_cast<unsigned long long>(results.front().delayFrames));
        if (late != 0) {
            // Halves the device took while the host still wrote them: the host was too slow.
            std::printf("  late halves: %llu channel halves were taken before the host had written them whole\n",
                        static_cast<unsigned long long>(late));
        }
        if (dropouts != 0) {
            // Audio that came back whole but from elsewhere in the stream: a glitch a listener hears.
            std::printf("  dropouts: %llu halves came back from another point of the stream (late switches or missed "
                        "interrupts above)\n",
                        static_cast<unsigned long long>(dropouts));
        }
    } else {
        std::printf("Loopback FAILED (is the device in loopback? vexlo-devhost signal N loopback)\n");
    }
    if (!held) {
        return kExitCheckFailed;
    }
    return withSox ? SoxNullTest(options, results.front().delayFrames) : kExitOk;
}

} // namespace asiohost
