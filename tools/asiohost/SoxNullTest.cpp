#include "SoxNullTest.h"

#include "Processors.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace asiohost {

namespace {

namespace fs = std::filesystem;

// Runs sox with `arguments` (no shell between), its standard error into `errorFile`.
int RunSox(std::vector<std::string> arguments, const fs::path &errorFile)
{
    arguments.insert(arguments.begin(), "sox");
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, "sox", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Plays a mono file on every output and keeps what the first input records, all of it held in
// memory made before the stream starts.
class PlayAndKeep final : public Processor {
public:
    PlayAndKeep(Audio tone, size_t keepFrames) : player_(std::move(tone)), kept_(keepFrames, 0.0) {}
    bool Prepare(const StreamShape &shape, std::string &error) override { return player_.Prepare(shape, error); }
    void Process(const StreamShape &shape, LONG half, uint64_t frame) override
    {
        player_.Process(shape, half, frame);
        for (LONG k = 0; k < shape.bufferSize && count_ < kept_.size(); ++k) {
            kept_[count_++] =
                LoadSample(shape.format, static_cast<const unsigned char *>(shape.inputs[0][half]) + 4 * k);
        }
    }
    bool Finished() const override { return count_ >= kept_.size(); }
    const std::vector<double> &Kept() const { return kept_; }

private:
    FilePlayer player_;
    std::vector<double> kept_;
    size_t count_ = 0;
};

} // namespace

int SoxNullTest(const Options &options, uint64_t delayFrames)
{
    std::error_code ignored;
    fs::path folder = fs::temp_directory_path() / ("vexlo-asiohost-sox-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path tonePath = folder / "tone.wav";
    const fs::path recordedPath = folder / "recorded.wav";
    const fs::path soxErrors = folder / "sox.txt";
    struct Cleanup {
        fs::path folder;
        ~Cleanup()
        {
            std::error_code error;
            fs::remove_all(folder, error);
        }
    } cleanup{folder};

    const int rate = static_cast<int>(options.stream.rate.value_or(48000));
    const double seconds = std::min(options.stream.seconds, 2.0);
    if (RunSox({"-n", "-r", std::to_string(rate), "-c", "1", "-b", "32", "-e", "floating-point", tonePath.string(),
                "synth", std::to_string(seconds), "sine", "997", "gain", "-6"},
               soxErrors) != 0) {
        std::fprintf(stderr, "vexlo-asiohost: sox could not make its tone (is sox installed? apt-get install sox)\n");
        return kExitUsage;
    }
    Audio tone;
    std::string error;
    if (!ReadWav(tonePath.string(), tone, error)) {
        std::fprintf(stderr, "vexlo-asiohost: %s\n", error.c_str());
        return kExitUsage;
    }
    const size_t frames = tone.Frames();
    Options playing = options;
    playing.stream.rate = rate;
    playing.stream.quiet = true;
    playing.stream.seconds = seconds + 2.0;
    PlayAndKeep processor(tone, frames + static_cast<size_t>(delayFrames));

    ComApartment apartment;
    int code = kExitOk;
    DriverObject driver = OpenDriver(playing.driver, error, code);
    StreamSummary summary;
    if (!driver || (code = RunStream(driver, playing.stream, processor, summary, error)) != kExitOk) {
        std::fprintf(stderr, "vexlo-asiohost: %s\n", error.c_str());
        return code;
    }
    Audio recorded{rate, 1,
                   std::vector<double>(processor.Kept().begin() + static_cast<std::ptrdiff_t>(delayFrames),
                                       processor.Kept().end())};
    if (!WriteWav(recordedPath.string(), recorded, true, error)) {
        std::fprintf(stderr, "vexlo-asiohost: %s\n", error.c_str());
        return kExitUsage;
    }
    // sox's mixer subtracts one file from the other; `stat` reports the residual's peak.
    if (RunSox({"-m", "-v", "1", tonePath.string(), "-v", "-1", recordedPath.string(), "-n", "stat"}, soxErrors) != 0) {
        std::fprintf(stderr, "vexlo-asiohost: sox could not compare the recording\n");
        return kExitUsage;
    }
    std::ifstream report(soxErrors);
    std::string line;
    double peak = -1;
    while (std::getline(report, line)) {
        if (line.rfind("Maximum amplitude:", 0) == 0) {
            peak = std::atof(line.substr(18).c_str());
        }
    }
    // Integer samples round the float tone to 32 bits: far below anything audible.
    const bool cancels = peak >= 0 && peak < 1e-6;
    std::printf("sox null test: %zu frames of a 997 Hz tone, residual peak %s (%s)\n", frames,
                peak < 0 ? "unknown" : (peak == 0 ? "0" : std::to_string(20 * std::log10(peak)) + " dBFS").c_str(),
                cancels ? "the recording is the tone" : "FAILED");
    return cancels ? kExitOk : kExitCheckFailed;
}

} // namespace asiohost
