// vexlo-asiohost: an ASIO host for the command line, written against the ASIO interface and COM
// only, as any host is: it finds the installed drivers in the registry, creates one through
// COM, and plays, records or checks audio through its buffer switches.
#include "Commands.h"
#include "Driver.h"

#include <CLI/CLI.hpp>

#include <cstdlib>

int main(int argc, char **argv)
{
    using namespace asiohost;
    CLI::App app{
        "An ASIO host: lists the installed drivers, shows one, and plays, records or checks audio through it.\n"
        "Exit codes: 0 done, 1 bad options or files, 2 no such driver, 3 the driver cannot be created, "
        "4 it did not start, 5 the stream failed, 6 a check failed."};
    app.require_subcommand(1);
    Options options;
    std::string root;
    app.add_option("--root", root, "machine root of the device host (default: $VEXLO_MACHINE_ROOT)");

    double rate = 0;
    LONG buffer = 0;
    int channels = 0;
    auto streamOptions = [&](CLI::App *command) {
        command->add_option("--driver", options.driver, "the driver's name as `list` shows it (default: the first)");
        command->add_option("--seconds", options.stream.seconds, "how long to stream")
            ->capture_default_str()
            ->check(CLI::PositiveNumber);
        command->add_option("--rate", rate, "sample rate to set first, in Hz");
        command->add_option("--buffer", buffer, "frames per half-buffer (default: the driver's preferred size)");
        command->add_option("--channels", channels, "how many channels of each direction get buffers (default: all)")
            ->check(CLI::PositiveNumber);
        command->add_flag("--quiet", options.stream.quiet, "no live status line");
    };

    CLI::App *list = app.add_subcommand("list", "the installed ASIO drivers");
    CLI::App *info = app.add_subcommand("info", "what the driver reports: channels, latencies, buffer sizes, rates");
    info->add_option("--driver", options.driver, "the driver's name as `list` shows it (default: the first)");

    std::string file;
    double tone = 0;
    bool convert = false;
    CLI::App *play = app.add_subcommand("play", "play a WAV file or a tone on every active output");
    streamOptions(play);
    play->add_option("file", file, "WAV file to play");
    play->add_option("--tone", tone, "play a sine of this frequency instead, in Hz");
    play->add_flag("--convert", convert, "convert a file at another rate or channel count instead of refusing it");

    std::string recordPath;
    CLI::App *record = app.add_subcommand("record", "record every active input into a WAV file");
    streamOptions(record);
    record->add_option("file", recordPath, "WAV file to write")->required();

    bool sox = false;
    CLI::App *loopback =
        app.add_subcommand("loopback", "play a pattern on every output and check it sample-exact on the inputs");
    streamOptions(loopback);
    loopback->add_flag("--sox", sox, "also record a tone sox made and null-test the recording against it with sox");

    CLI::App *conformance = app.add_subcommand("conformance", "what real hosts do wrong, tried against the driver");
    conformance->add_option("--driver", options.driver, "the driver's name as `list` shows it (default: the first)");
    conformance->add_option("--cycles", options.conformanceCycles, "create/start/stop/dispose/release cycles")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    CLI11_PARSE(app, argc, argv);
    if (!root.empty()) {
        // The system services follow the machine root this names, from their first use on.
        ::setenv("VEXLO_MACHINE_ROOT", root.c_str(), 1);
    }
    if (rate > 0) {
        options.stream.rate = rate;
    }
    if (buffer > 0) {
        options.stream.bufferSize = buffer;
    }
    if (channels > 0) {
        options.stream.channels = channels;
    }

    if (*list) {
        return ListDrivers();
    }
    if (*info) {
        return ShowInfo(options);
    }
    if (*play) {
        if ((file.empty()) == (tone <= 0)) {
            std::fprintf(stderr, "vexlo-asiohost play: name a WAV file or give --tone HZ (one of them)\n");
            return kExitUsage;
        }
        return tone > 0 ? PlayTone(options, tone) : PlayFile(options, file, convert);
    }
    if (*record) {
        return Record(options, recordPath);
    }
    if (*loopback) {
        return CheckLoopback(options, sox);
    }
    return RunConformance(options);
}
