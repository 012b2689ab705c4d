// Named events and mutexes of the session, kept by a real device host, between system clients
// of this process and separate client processes.
#include "SystemHost.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace devhost::test {
namespace {

using namespace protocol;
using std::chrono::milliseconds;

// A separate process of the session (tests/devhost/SystemTestClient.cpp) driven line by line.
class SessionProcess {
public:
    explicit SessionProcess(const TemporaryRoot &root)
        : process_(std::vector<std::string>{VEXLO_SYSTEM_TEST_CLIENT, root.Path()})
    {
    }

    std::string Ask(const std::string &command, milliseconds limit = kSignalLimit)
    {
        if (!process_.Send(command)) {
            return "(the process does not take commands)";
        }
        return process_.ReadLine(limit).value_or("(no answer within the limit)");
    }
    // The answer to a command sent earlier.
    std::string Answer() { return process_.ReadLine(kSignalLimit).value_or("(no answer within the limit)"); }
    bool Send(const std::string &command) { return process_.Send(command); }
    void Kill() { process_.Kill(); }

private:
    ClientProcess process_;
};

class SystemObjects : public SystemHost {
protected:
    void SetUp() override
    {
        SystemHost::SetUp();
        client = NewClient();
    }

    uint64_t Mutex(SystemClient &owner, std::u16string_view name, bool initialOwner = false)
    {
        SystemClient::ObjectOpened opened = owner.CreateMutex(name, initialOwner);
        EXPECT_EQ(opened.status, Status::Ok) << SystemClient::LastFailure();
        return opened.handle;
    }

    std::unique_ptr<SystemClient> client;
};

TEST_F(SystemObjects, FirstProcessOwnsTheSecondTimesOutAndAfterReleaseAThirdOwns)
{
    SessionProcess first(root);
    SessionProcess second(root);
    ASSERT_EQ(first.Ask("mutex vexlo.asioplugin"), "ok existed=0");
    ASSERT_EQ(first.Ask("acquire vexlo.asioplugin 0"), "acquired");
    ASSERT_EQ(second.Ask("mutex vexlo.asioplugin"), "ok existed=1");
    EXPECT_EQ(second.Ask("acquire vexlo.asioplugin 0"), "timeout");
    EXPECT_EQ(second.Ask("release vexlo.asioplugin"), "error " + std::to_string(static_cast<int>(Status::NotOwner)));
    ASSERT_EQ(first.Ask("release vexlo.asioplugin"), "released");

    SessionProcess third(root);
    ASSERT_EQ(third.Ask("mutex vexlo.asioplugin"), "ok existed=1");
    EXPECT_EQ(third.Ask("acquire vexlo.asioplugin 0"), "acquired");
}

TEST_F(SystemObjects, KilledOwnerAbandonsTheMutexToTheNextAcquirerOnce)
{
    SessionProcess owner(root);
    ASSERT_EQ(owner.Ask("own vexlo.asiocontrolpanel"), "ok existed=0");
    SessionProcess next(root);
    ASSERT_EQ(next.Ask("mutex vexlo.asiocontrolpanel"), "ok existed=1");
    ASSERT_EQ(next.Ask("acquire vexlo.asiocontrolpanel 0"), "timeout");

    ASSERT_TRUE(next.Send("acquire vexlo.asiocontrolpanel 20000"));
    owner.Kill();
    EXPECT_EQ(next.Answer(), "abandoned");
    EXPECT_EQ(next.Ask("release vexlo.asiocontrolpanel"), "released");
    EXPECT_EQ(next.Ask("acquire vexlo.asiocontrolpanel 0"), "acquired");
}

TEST_F(SystemObjects, AbandonedMutexWithoutWaitersTellsTheNextAcquirer)
{
    {
        SessionProcess owner(root);
        ASSERT_EQ(owner.Ask("own Lock"), "ok existed=0");
        // Someone must keep the mutex alive once its owner is gone.
        Mutex(*client, u"Lock");
        owner.Kill();
    }
    uint64_t lock = Mutex(*client, u"Lock");
    SystemClient::Acquired acquired = client->AcquireMutex(lock, 20000);
    ASSERT_EQ(acquired.status, Status::Ok);
    EXPECT_EQ(acquired.outcome, WaitOutcome::Abandoned);
    ASSERT_EQ(client->ReleaseMutex(lock), Status::Ok);
    EXPECT_EQ(client->AcquireMutex(lock, 0).outcome, WaitOutcome::Acquired);
}

TEST_F(SystemObjects, WaiterIsGrantedWhenTheOwnerReleases)
{
    SessionProcess owner(root);
    ASSERT_EQ(owner.Ask("own Shared"), "ok existed=0");
    uint64_t shared = Mutex(*client, u"Shared");
    auto waited = std::async(std::launch::async, [&] { return client->AcquireMutex(shared, 20000); });
    // The grant can only come from the release: until then the wait is pending.
    EXPECT_EQ(waited.wait_for(milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(owner.Ask("release Shared"), "released");
    ASSERT_EQ(waited.wait_for(kSignalLimit), std::future_status::ready);
    SystemClient::Acquired acquired = waited.get();
    EXPECT_EQ(acquired.status, Status::Ok);
    EXPECT_EQ(acquired.outcome, WaitOutcome::Acquired);
}

TEST_F(SystemObjects, TimedWaitEndsWithTimeOutWhileTheOwnerKeepsIt)
{
    std::unique_ptr<SystemClient> owner = NewClient();
    Mutex(*owner, u"Kept", true);
    uint64_t kept = Mutex(*client, u"Kept");
    SystemClient::Acquired acquired = client->AcquireMutex(kept, 30);
    EXPECT_EQ(acquired.status, Status::Ok);
    EXPECT_EQ(acquired.outcome, WaitOutcome::TimedOut);
}

TEST_F(SystemObjects, BlockedAcquireStallsNoOtherThreadOfTheProcess)
{
    std::unique_ptr<SystemClient> owner = NewClient();
    uint64_t held = Mutex(*owner, u"Held", true);
    uint64_t mine = Mutex(*client, u"Held");
    auto waited = std::async(std::launch::async, [&] { return client->AcquireMutex(mine, 30000); });
    ASSERT_EQ(waited.wait_for(milliseconds(50)), std::future_status::timeout);

    // The waiting thread's connection serves this thread meanwhile.
    SystemClient::KeyOpened key = client->CreateKey(kCurrentUser, u"Software\\Busy", kKeySetValue | kKeyQueryValue);
    ASSERT_EQ(key.status, Status::Ok);
    EXPECT_EQ(client->SetValue(key.key, u"V", 4, std::vector<uint8_t>(4)), Status::Ok);
    EXPECT_EQ(client->AcquireMutex(mine, 0).outcome, WaitOutcome::TimedOut);
    EXPECT_EQ(waited.wait_for(milliseconds(0)), std::future_status::timeout);

    ASSERT_EQ(owner->ReleaseMutex(held), Status::Ok);
    ASSERT_EQ(waited.wait_for(kSignalLimit), std::future_status::ready);
    EXPECT_EQ(waited.get().outcome, WaitOutcome::Acquired);
}

TEST_F(SystemObjects, OwnershipIsRecursiveAndBelongsToOneThread)
{
    uint64_t lock = Mutex(*client, u"Recursive");
    std::unique_ptr<SystemClient> other = NewClient();
    uint64_t theirs = Mutex(*other, u"Recursive");
    ASSERT_EQ(client->AcquireMutex(lock, 0).outcome, WaitOutcome::Acquired);
    ASSERT_EQ(client->AcquireMutex(lock, 0).outcome, WaitOutcome::Acquired);

    // Another thread of the same process is not the owner.
    std::thread([&] {
        EXPECT_EQ(client->AcquireMutex(lock, 0).outcome, WaitOutcome::TimedOut);
        EXPECT_EQ(client->ReleaseMutex(lock), Status::NotOwner);
    }).join();

    ASSERT_EQ(client->ReleaseMutex(lock), Status::Ok);
    EXPECT_EQ(other->AcquireMutex(theirs, 0).outcome, WaitOutcome::TimedOut);
    ASSERT_EQ(client->ReleaseMutex(lock), Status::Ok);
    EXPECT_EQ(client->ReleaseMutex(lock), Status::NotOwner);
    EXPECT_EQ(other->AcquireMutex(theirs, 0).outcome, WaitOutcome::Acquired);
}

TEST_F(SystemObjects, EndOfTheOwningThreadAbandonsTheMutexWhileItsProcessLives)
{
    uint64_t lock = Mutex(*client, u"ThreadOwned");
    std::unique_ptr<SystemClient> other = NewClient();
    uint64_t theirs = Mutex(*other, u"ThreadOwned");
    std::thread([&] { EXPECT_EQ(client->AcquireMutex(lock, 0).outcome, WaitOutcome::Acquired); }).join();

    SystemClient::Acquired acquired = other->AcquireMutex(theirs, 20000);
    ASSERT_EQ(acquired.status, Status::Ok);
    EXPECT_EQ(acquired.outcome, WaitOutcome::Abandoned);
}

TEST_F(SystemObjects, NameHeldByAnObjectOfAnotherTypeRefusesTheCall)
{
    Mutex(*client, u"AMutex");
    ASSERT_EQ(client->CreateEvent(u"AnEvent", false, false).status, Status::Ok);
    std::unique_ptr<SystemClient> other = NewClient();
    EXPECT_EQ(other->CreateEvent(u"AMutex", false, false).status, Status::InvalidHandle);
    EXPECT_EQ(other->OpenEvent(u"AMutex").status, Status::InvalidHandle);
    EXPECT_EQ(other->CreateMutex(u"AnEvent", false).status, Status::InvalidHandle);
    EXPECT_EQ(other->OpenMutex(u"AnEvent").status, Status::InvalidHandle);
}

TEST_F(SystemObjects, NamesAreCaseSensitiveAndLocalIsTheSessionsNamespace)
{
    struct Case {
        std::u16string name;
        Status status;
        bool alreadyExisted;
    } cases[] = {
        {u"Lock", Status::Ok, false},
        {u"lock", Status::Ok, false},
        {u"Local\\Lock", Status::Ok, true},
        {u"Global\\Lock", Status::Ok, false},
        {u"Global\\Lock", Status::Ok, true},
        {u"Folder\\Lock", Status::PathNotFound, false},
        {u"Local\\", Status::InvalidParameter, false},
    };
    for (const Case &test : cases) {
        SystemClient::ObjectOpened opened = client->CreateMutex(test.name, false);
        std::string name(test.name.begin(), test.name.end());
        EXPECT_EQ(opened.status, test.status) << name;
        EXPECT_EQ(opened.alreadyExisted, test.alreadyExisted) << name;
    }
    EXPECT_EQ(client->OpenMutex(u"LOCK").status, Status::NotFound);
    EXPECT_EQ(client->OpenMutex(u"").status, Status::InvalidParameter);
}

TEST_F(SystemObjects, ObjectLivesWhileAnyConnectionHoldsAHandle)
{
    std::unique_ptr<SystemClient> other = NewClient();
    SystemClient::ObjectOpened created = client->CreateEvent(u"Lives", true, false);
    ASSERT_EQ(created.status, Status::Ok);
    ASSERT_EQ(other->OpenEvent(u"Lives").status, Status::Ok);
    ASSERT_EQ(client->CloseObject(created.handle), Status::Ok);
    EXPECT_EQ(client->CloseObject(created.handle), Status::InvalidHandle);

    std::unique_ptr<SystemClient> third = NewClient();
    SystemClient::ObjectOpened kept = third->OpenEvent(u"Lives");
    ASSERT_EQ(kept.status, Status::Ok);
    ASSERT_EQ(third->CloseObject(kept.handle), Status::Ok);

    // The end of its connection closes its handle, the last one, once the host has seen it.
    other.reset();
    EXPECT_TRUE(WaitUntil([&] {
        SystemClient::ObjectOpened found = third->OpenEvent(u"Lives");
        third->CloseObject(found.handle);
        return found.status == Status::NotFound;
    }));
}

TEST_F(SystemObjects, ObjectGoesWithItsLastHandleAndTheNameIsFreeAgain)
{
    SystemClient::ObjectOpened created = client->CreateMutex(u"Gone", false);
    ASSERT_EQ(created.status, Status::Ok);
    ASSERT_EQ(client->CloseObject(created.handle), Status::Ok);
    EXPECT_EQ(client->OpenMutex(u"Gone").status, Status::NotFound);
    EXPECT_EQ(client->CreateEvent(u"Gone", false, false).status, Status::Ok);
}

TEST_F(SystemObjects, CreatorFixesTheEventsKindAndFirstState)
{
    for (bool manual : {false, true}) {
        for (bool initial : {false, true}) {
            std::u16string name = u"Event" + std::u16string(1, manual ? u'M' : u'A') + (initial ? u"1" : u"0");
            SystemClient::ObjectOpened created = client->CreateEvent(name, manual, initial);
            ASSERT_EQ(created.status, Status::Ok);
            SystemClient::ObjectOpened opened = NewClient()->CreateEvent(name, !manual, !initial);
            ASSERT_EQ(opened.status, Status::Ok);
            EXPECT_TRUE(opened.alreadyExisted);
            EXPECT_EQ(opened.manualReset, manual);
            pollfd readable{opened.event.Get(), POLLIN, 0};
            EXPECT_EQ(::poll(&readable, 1, 0), initial ? 1 : 0) << manual << initial;
        }
    }
}

TEST_F(SystemObjects, NamedEventIsOneEventForEveryProcess)
{
    SessionProcess other(root);
    ASSERT_EQ(other.Ask("event Ready 0 0"), "ok existed=0 manual=0");
    SystemClient::ObjectOpened mine = client->CreateEvent(u"Ready", true, true);
    ASSERT_EQ(mine.status, Status::Ok);
    ASSERT_TRUE(mine.alreadyExisted);
    EXPECT_FALSE(mine.manualReset);

    ASSERT_EQ(::eventfd_write(mine.event.Get(), 1), 0);
    EXPECT_EQ(other.Ask("wait Ready 10000"), "signalled");
    EXPECT_FALSE(Signalled(mine.event)); // the other process consumed it

    ASSERT_EQ(other.Ask("set Ready"), "set");
    EXPECT_TRUE(Signalled(mine.event, kSignalLimit));
}

TEST_F(SystemObjects, InitialOwnerOwnsOnlyAMutexItCreates)
{
    Mutex(*client, u"Initial", true);
    std::unique_ptr<SystemClient> other = NewClient();
    SystemClient::ObjectOpened opened = other->CreateMutex(u"Initial", true);
    ASSERT_EQ(opened.status, Status::Ok);
    EXPECT_TRUE(opened.alreadyExisted);
    EXPECT_EQ(other->AcquireMutex(opened.handle, 0).outcome, WaitOutcome::TimedOut);
}

TEST_F(SystemObjects, UnnamedMutexesAreApart)
{
    uint64_t first = Mutex(*client, u"", true);
    uint64_t second = Mutex(*client, u"");
    std::thread([&] {
        EXPECT_EQ(client->AcquireMutex(first, 0).outcome, WaitOutcome::TimedOut);
        EXPECT_EQ(client->AcquireMutex(second, 0).outcome, WaitOutcome::Acquired);
    }).join();
}

} // namespace
} // namespace devhost::test
