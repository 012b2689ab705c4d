// The host's side of the caller-context callbacks against the client library's side, across a
// real process boundary: probes, write-back, mappings of a memfd and handle resolution.
#include <RemoteCaller.h>

#include <devhost/Client.h>

#include <VexloPublic.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace devhost {
namespace {

constexpr uint64_t kEventHandle = 0x44;
constexpr uint32_t kEventModifyState = 0x0002;
constexpr uint32_t kSynchronize = 0x00100000;
const char kInput[17] = "hello world 1234";
const char kWritten[17] = "written by host!";

// The client process: one METHOD_NEITHER request whose buffers the host reaches by callbacks.
[[noreturn]] void RunClient(UniqueFd socket)
{
    Client client = Client::Adopt(Channel(std::move(socket)));
    UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    client.RegisterObject(kEventHandle, protocol::ObjectType::Event, kEventModifyState | kSynchronize, event.Get());
    char input[16];
    std::memcpy(input, kInput, sizeof(input));
    char output[16] = {};
    auto result = client.DeviceIoControl(1, IOCTL_SET_BANK_EVENTS, input, sizeof(input), output, sizeof(output));
    uint64_t signalled = 0;
    bool ok = result && result->status == STATUS_SUCCESS && std::memcmp(output, kWritten, sizeof(output)) == 0 &&
              ::read(event.Get(), &signalled, sizeof(signalled)) == sizeof(signalled) && signalled == 2;
    ::_exit(ok ? 0 : 1);
}

class RemoteCallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        child = ::fork();
        if (child == 0) {
            ::close(ends[0]);
            RunClient(UniqueFd(ends[1]));
        }
        ::close(ends[1]);
        host = std::make_unique<Channel>(UniqueFd(ends[0]));
        Received received = host->Receive(std::chrono::seconds(10));
        ASSERT_TRUE(received.message);
        ASSERT_EQ(received.message->type, protocol::MessageType::DeviceIoControl);
        sequence = received.message->sequence;
        auto parsed = BodyReader(received.message->body).Read<protocol::IoControlRequest>();
        ASSERT_TRUE(parsed);
        request = *parsed;
        caller = std::make_unique<RemoteCaller>(*host, child);
    }

    void TearDown() override
    {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    int Complete()
    {
        host->Send(protocol::MessageType::Completion, sequence,
                   BodyWriter().Add(protocol::CompletionRecord{STATUS_SUCCESS, 0, 0}).Take());
        int status = 0;
        ::waitpid(child, &status, 0);
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t child = -1;
    std::unique_ptr<Channel> host;
    uint32_t sequence = 0;
    protocol::IoControlRequest request{};
    std::unique_ptr<RemoteCaller> caller;
};

TEST_F(RemoteCallerTest, ReachesTheClientsBuffersHandlesAndAddressSpace)
{
    EXPECT_EQ(caller->ProcessId(), reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(child)));
    EXPECT_EQ(request.inputLength, 16u);

    std::vector<uint8_t> bytes;
    ASSERT_EQ(caller->ProbeRead(request.inputAddress, 16, bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kInput);
    EXPECT_EQ(caller->ProbeRead(0x10, 16, bytes), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(caller->ProbeWrite(request.outputAddress, 16), STATUS_SUCCESS);
    EXPECT_EQ(caller->ProbeWrite(0x10, 16), STATUS_ACCESS_VIOLATION);

    // Pages of host memory appear in the client; what either side writes, the other sees.
    UniqueFd memory(::memfd_create("physical", MFD_CLOEXEC));
    ASSERT_EQ(::ftruncate(memory.Get(), 8192), 0);
    ASSERT_EQ(::pwrite(memory.Get(), "mapped pattern", 14, 4096), 14);
    uint64_t first = 0;
    ASSERT_EQ(caller->MapPages(7, memory.Get(), 4096, 4096, true, first), STATUS_SUCCESS);
    ASSERT_EQ(caller->ProbeRead(first, 14, bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "mapped pattern");
    ASSERT_TRUE(caller->WriteUser(first + 100, std::vector<uint8_t>{'b', 'a', 'c', 'k'}));
    ASSERT_EQ(caller->ProbeRead(first + 100, 4, bytes), STATUS_SUCCESS); // after the write, in order
    char back[4] = {};
    ASSERT_EQ(::pread(memory.Get(), back, 4, 4096 + 100), 4);
    EXPECT_EQ(std::string(back, 4), "back");
    uint64_t second = 0;
    ASSERT_EQ(caller->MapPages(7, memory.Get(), 0, 8192, false, second), STATUS_SUCCESS); // descriptor kept
    EXPECT_NE(second, first);
    EXPECT_EQ(caller->UnmapPages(first, 4096), STATUS_SUCCESS);
    EXPECT_EQ(caller->ProbeRead(first, 4, bytes), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(caller->UnmapPages(first, 4096), STATUS_INVALID_PARAMETER); // not the host's mapping any more
    EXPECT_EQ(caller->UnmapPages(request.inputAddress, 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(caller->UnmapPages(second, 8192), STATUS_SUCCESS);

    struct Resolution {
        uint64_t handle;
        uint32_t access;
        uint32_t type;
        NTSTATUS status;
    };
    for (const Resolution &expected : {Resolution{0x45, kEventModifyState, 1, STATUS_INVALID_HANDLE},
                                       Resolution{kEventHandle, kEventModifyState, 2, STATUS_OBJECT_TYPE_MISMATCH},
                                       Resolution{kEventHandle, 0x80000000u, 1, STATUS_ACCESS_DENIED}}) {
        uint32_t granted = 0;
        UniqueFd object;
        EXPECT_EQ(caller->ResolveHandle(expected.handle, expected.access,
                                        static_cast<protocol::ObjectType>(expected.type), granted, object),
                  expected.status);
        EXPECT_FALSE(object);
    }
    uint32_t granted = 0;
    UniqueFd event;
    ASSERT_EQ(caller->ResolveHandle(kEventHandle, kEventModifyState | kSynchronize, protocol::ObjectType::Event,
                                    granted, event),
              STATUS_SUCCESS);
    EXPECT_EQ(granted, kEventModifyState | kSynchronize);
    uint64_t one = 1;
    ASSERT_EQ(::write(event.Get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));

    // As the kernel sees it: an event object whose KeSetEvent adds one to the client's eventfd.
    PVOID object = nullptr;
    ASSERT_EQ(caller->ReferenceObjectByHandle(reinterpret_cast<HANDLE>(kEventHandle), kEventModifyState | kSynchronize,
                                              *ExEventObjectType, object, granted),
              STATUS_SUCCESS);
    EXPECT_EQ(granted, kEventModifyState | kSynchronize);
    KeSetEvent(static_cast<PKEVENT>(object), IO_SOUND_INCREMENT, FALSE);
    ObDereferenceObject(object);
    EXPECT_EQ(caller->ReferenceObjectByHandle(reinterpret_cast<HANDLE>(kEventHandle), kEventModifyState, *PsThreadType,
                                              object, granted),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(caller->ReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x45), kEventModifyState, *PsThreadType, object,
                                              granted),
              STATUS_INVALID_HANDLE);

    ASSERT_TRUE(caller->WriteUser(request.outputAddress, {reinterpret_cast<const uint8_t *>(kWritten), 16}));
    EXPECT_EQ(Complete(), 0);
}

TEST_F(RemoteCallerTest, FailsEveryOperationOnceTheClientIsGone)
{
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    child = -1;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(caller->ProbeRead(request.inputAddress, 16, bytes), static_cast<NTSTATUS>(0xC000010A));
    EXPECT_TRUE(caller->Gone());
    EXPECT_EQ(caller->ProbeWrite(request.outputAddress, 16), static_cast<NTSTATUS>(0xC000010A));
    EXPECT_FALSE(caller->WriteUser(request.outputAddress, std::vector<uint8_t>{1}));
}

// A client that answers each callback as the test says, truthfully or not, on a thread of its own.
class ScriptedClient {
public:
    using Answer = std::function<void(Channel &client, const Message &callback)>;

    explicit ScriptedClient(Answer answer)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        host = std::make_unique<Channel>(UniqueFd(ends[0]));
        client_ = std::make_unique<Channel>(UniqueFd(ends[1]));
        thread_ = std::thread([this, answer = std::move(answer)] {
            for (;;) {
                Received received = client_->Receive();
                if (!received.message) {
                    return;
                }
                answer(*client_, *received.message);
            }
        });
    }
    ~ScriptedClient()
    {
        host->Shutdown();
        thread_.join();
    }

    std::unique_ptr<Channel> host;

private:
    std::unique_ptr<Channel> client_;
    std::thread thread_;
};

// The kernel names a user mapping by the address the client reports and unmaps by it: an address
// no mmap returns is refused, or the kernel's bookkeeping would keep a mapping nothing unmaps.
TEST(RemoteCallerAnswers, AMappingReportedWhereNoMappingCanBeFails)
{
    struct Case {
        const char *name;
        uint64_t address;
        uint64_t length;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"in user space", 0x7f1234560000ull, 0x4000, STATUS_SUCCESS},
        {"at zero", 0, 0x4000, STATUS_INSUFFICIENT_RESOURCES},
        {"inside a page", 0x7f1234570123ull, 0x4000, STATUS_INSUFFICIENT_RESOURCES},
        {"in the kernel's half", 0xffff800000000000ull, 0x4000, STATUS_INSUFFICIENT_RESOURCES},
        {"past the end of user space", 0x7ffffffff000ull, 0x2000, STATUS_INSUFFICIENT_RESOURCES},
        {"over the first mapping", 0x7f1234562000ull, 0x4000, STATUS_INSUFFICIENT_RESOURCES},
        {"under the first mapping", 0x7f123455e000ull, 0x4000, STATUS_INSUFFICIENT_RESOURCES},
        {"right after the first", 0x7f1234564000ull, 0x4000, STATUS_SUCCESS},
    };
    const Case *current = nullptr;
    ScriptedClient client([&](Channel &channel, const Message &callback) {
        channel.Send(protocol::MessageType::MapPagesReply, callback.sequence,
                     BodyWriter().Add(protocol::MappedRecord{STATUS_SUCCESS, 0, current->address}).Take());
    });
    RemoteCaller caller(*client.host, ::getpid());
    UniqueFd memory(::memfd_create("physical", MFD_CLOEXEC));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        uint64_t address = 0;
        EXPECT_EQ(caller.MapPages(1, memory.Get(), 0, c.length, true, address), c.status);
        EXPECT_EQ(address, c.status == STATUS_SUCCESS ? c.address : 0u);
    }
}

// A bank event is set from the DPC: a descriptor other than an eventfd (a pipe that fills up) or
// a blocking eventfd whose counter is at its limit would stall the interrupt of the device.
TEST(RemoteCallerAnswers, OnlyAnEventfdIsAnEventAndSettingItNeverWaits)
{
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    UniqueFd pipeRead(pipe[0]);
    UniqueFd pipeWrite(pipe[1]);
    UniqueFd memory(::memfd_create("not an event", MFD_CLOEXEC));
    UniqueFd blocking(::eventfd(0, EFD_CLOEXEC));
    ASSERT_EQ(::eventfd_write(blocking.Get(), 0xFFFFFFFFFFFFFFFEull), 0); // at its limit
    int handed = -1;
    ScriptedClient client([&](Channel &channel, const Message &callback) {
        channel.Send(
            protocol::MessageType::ResolveHandleReply, callback.sequence,
            BodyWriter()
                .Add(protocol::ResolvedHandleRecord{STATUS_SUCCESS, static_cast<uint32_t>(protocol::ObjectType::Event),
                                                    kEventModifyState | kSynchronize, 0})
                .Take(),
            handed);
    });
    RemoteCaller caller(*client.host, ::getpid());
    PVOID object = nullptr;
    ACCESS_MASK granted = 0;
    for (int descriptor : {pipeWrite.Get(), memory.Get()}) {
        handed = descriptor;
        EXPECT_EQ(caller.ReferenceObjectByHandle(reinterpret_cast<HANDLE>(kEventHandle), kEventModifyState,
                                                 *ExEventObjectType, object, granted),
                  STATUS_INVALID_HANDLE);
    }
    handed = blocking.Get();
    ASSERT_EQ(caller.ReferenceObjectByHandle(reinterpret_cast<HANDLE>(kEventHandle), kEventModifyState,
                                             *ExEventObjectType, object, granted),
              STATUS_SUCCESS);
    EXPECT_NE(::fcntl(blocking.Get(), F_GETFL) & O_NONBLOCK, 0);
    auto set = std::async(std::launch::async, [object] { KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE); });
    if (set.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "KeSetEvent waited for the client";
        eventfd_t drained = 0;
        (void)::eventfd_read(blocking.Get(), &drained); // lets the setter go
    }
    set.wait();
    ObDereferenceObject(object);
}

} // namespace
} // namespace devhost
