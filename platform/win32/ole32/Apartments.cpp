// Apartments: a thread joins either a single-threaded apartment of its own or the process's one
// multithreaded apartment, and stays in it until its last CoUninitialize. Nothing is marshalled
// between apartments here; the apartment decides only whether the thread may use COM and when
// the process's servers are freed.
#include "Apartments.h"
#include "InprocServers.h"

#include <objbase.h>

#include <atomic>

namespace {

enum class Apartment { None, SingleThreaded, MultiThreaded };

struct ThreadApartment {
    Apartment kind = Apartment::None;
    unsigned initializations = 0; // CoInitializeEx calls not yet ended by CoUninitialize
};

thread_local ThreadApartment thread;

// A thread that ends without CoUninitialize keeps its apartment counted, as on Windows.
std::atomic<unsigned> threadsInApartments{0};
std::atomic<unsigned> threadsInMultithreadedApartment{0};

constexpr DWORD kKnownFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

} // namespace

namespace ole32 {

bool ThreadMayUseCom()
{
    return thread.initializations > 0 || threadsInMultithreadedApartment.load() > 0;
}

} // namespace ole32

extern "C" HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved != nullptr || (dwCoInit & ~kKnownFlags) != 0) {
        return E_INVALIDARG;
    }
    const Apartment wanted =
        (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? Apartment::SingleThreaded : Apartment::MultiThreaded;
    if (thread.initializations > 0) {
        if (thread.kind != wanted) {
            return RPC_E_CHANGED_MODE;
        }
        ++thread.initializations;
        return S_FALSE;
    }
    thread = ThreadApartment{wanted, 1};
    ++threadsInApartments;
    if (wanted == Apartment::MultiThreaded) {
        ++threadsInMultithreadedApartment;
    }
    return S_OK;
}

extern "C" HRESULT WINAPI CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

extern "C" void WINAPI CoUninitialize(void)
{
    if (thread.initializations == 0 || --thread.initializations > 0) {
        return;
    }
    if (thread.kind == Apartment::MultiThreaded) {
        --threadsInMultithreadedApartment;
    }
    thread.kind = Apartment::None;
    // As on Windows, the end of the process's last apartment frees every server COM loaded,
    // whether or not it says it can go: objects still held past it belong to no apartment.
    if (--threadsInApartments == 0) {
        ole32::InprocServers::Process().FreeAll();
    }
}
