// Apartments: what CoInitializeEx answers and counts per thread, and which threads may use COM.
// Each case runs on a thread of its own, which starts outside any apartment.
#include <objbase.h>

#include <gtest/gtest.h>

#include <future>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

// What stands for "no apartment" in a step list: CoUninitialize.
constexpr DWORD kUninitialize = 0xFFFFFFFF;

struct Step {
    DWORD call;       // a COINIT value for CoInitializeEx, or kUninitialize
    HRESULT expected; // CoInitializeEx's answer; for CoUninitialize, whether COM may be used after it
};

struct Sequence {
    const char *name;
    std::vector<Step> steps;
};

// Whether the calling thread may use COM: a context that has no server here answers
// REGDB_E_CLASSNOTREG once the apartment check has passed, before any registry look-up.
HRESULT ComUse()
{
    void *object = nullptr;
    return CoGetClassObject(IID_IUnknown, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, &object);
}

class ApartmentSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ApartmentSequence, AnswersAndCountsPerThread)
{
    std::thread([] {
        for (const Step &step : GetParam().steps) {
            if (step.call == kUninitialize) {
                CoUninitialize();
                EXPECT_EQ(ComUse(), step.expected);
            } else {
                EXPECT_EQ(CoInitializeEx(nullptr, step.call), step.expected) << "COINIT " << step.call;
            }
        }
        // Whatever the sequence left open is closed, so the next case starts clean.
        while (ComUse() != CO_E_NOTINITIALIZED) {
            CoUninitialize();
        }
    }).join();
}

INSTANTIATE_TEST_SUITE_P(Apartments, ApartmentSequence,
                         ::testing::Values(Sequence{"SingleThreadedFirstThenAgain",
                                                    {{COINIT_APARTMENTTHREADED, S_OK},
                                                     {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE},
                                                     {kUninitialize, REGDB_E_CLASSNOTREG},
                                                     {kUninitialize, CO_E_NOTINITIALIZED}}},
                                           Sequence{"TheOtherModelIsRefusedAndNotCounted",
                                                    {{COINIT_APARTMENTTHREADED, S_OK},
                                                     {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
                                                     {kUninitialize, CO_E_NOTINITIALIZED},
                                                     {COINIT_MULTITHREADED, S_OK},
                                                     {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
                                                     {COINIT_MULTITHREADED, S_FALSE},
                                                     {kUninitialize, REGDB_E_CLASSNOTREG},
                                                     {kUninitialize, CO_E_NOTINITIALIZED}}},
                                           Sequence{"AnUnmatchedUninitializeChangesNothing",
                                                    {{kUninitialize, CO_E_NOTINITIALIZED},
                                                     {COINIT_APARTMENTTHREADED, S_OK}}},
                                           Sequence{"ReservedArgumentsAreRefused",
                                                    {{0x100, E_INVALIDARG}, {kUninitialize, CO_E_NOTINITIALIZED}}}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(Apartments, ANonNullReservedPointerIsRefused)
{
    std::thread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);
        EXPECT_EQ(ComUse(), CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitialize(nullptr), S_OK) << "CoInitialize joins a single-threaded apartment";
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
    }).join();
}

TEST(Apartments, WithoutAnApartmentObjectsCannotBeMadeAndThePointerIsCleared)
{
    std::thread([] {
        void *object = &object;
        EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        object = &object;
        EXPECT_EQ(CoGetClassObject(IID_IUnknown, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
    }).join();
}

// A thread that never joined an apartment belongs to the multithreaded one while it exists.
TEST(Apartments, TheMultithreadedApartmentTakesInThreadsThatDidNotJoin)
{
    std::binary_semaphore joined{0};
    std::binary_semaphore mayLeave{0};
    std::binary_semaphore left{0};
    std::thread([] { EXPECT_EQ(ComUse(), CO_E_NOTINITIALIZED); }).join();
    std::thread member([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        joined.release();
        mayLeave.acquire();
        CoUninitialize();
        left.release();
    });
    joined.acquire();
    std::thread([] { EXPECT_EQ(ComUse(), REGDB_E_CLASSNOTREG); }).join();
    mayLeave.release();
    left.acquire();
    std::thread([] { EXPECT_EQ(ComUse(), CO_E_NOTINITIALIZED); }).join();
    member.join();
}

TEST(Apartments, ASingleThreadedApartmentIsTheThreadsOwn)
{
    std::binary_semaphore joined{0};
    std::binary_semaphore mayLeave{0};
    std::thread member([&] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        joined.release();
        mayLeave.acquire();
        CoUninitialize();
    });
    joined.acquire();
    std::thread([] {
        EXPECT_EQ(ComUse(), CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "another thread's model binds no other";
        CoUninitialize();
    }).join();
    mayLeave.release();
    member.join();
}

} // namespace
