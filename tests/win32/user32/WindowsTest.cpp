// Windows as objects: creation and destruction with their messages in the system's order, the
// tree of parents, children and owners, values by index, text, and what a bad handle gets.
#include "TestWindow.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <semaphore>
#include <string>
#include <thread>

namespace {

HWND const kNoSuchWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0123));

TEST(Windows, CreationSendsNcCreateAndCreateWithTheParameterAndTheText)
{
    struct Captured {
        std::vector<UINT> messages;
        std::vector<LPVOID> parameters;
        std::u16string textAtCreate;
    } captured;
    WNDCLASSW description{};
    description.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_NCCREATE) {
            auto *create = reinterpret_cast<CREATESTRUCTW *>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto *into = reinterpret_cast<Captured *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (into != nullptr) {
            into->messages.push_back(message);
            if (message == WM_NCCREATE || message == WM_CREATE) {
                auto *create = reinterpret_cast<CREATESTRUCTW *>(lParam);
                into->parameters.push_back(create->lpCreateParams);
                EXPECT_EQ(create->cx, 30);
                EXPECT_EQ(create->style, static_cast<LONG>(WS_POPUP));
                EXPECT_EQ(std::u16string(create->lpszClass), u"CreationOrder");
            }
            if (message == WM_CREATE) {
                WCHAR text[16];
                GetWindowTextW(window, text, 16);
                into->textAtCreate = text;
            }
        }
        return DefWindowProcW(window, message, wParam, lParam);
    };
    description.lpszClassName = u"CreationOrder";
    ASSERT_NE(RegisterClassW(&description), 0);
    HWND window =
        CreateWindowExW(0, u"CreationOrder", u"Titled", WS_POPUP, 10, 20, 30, 40, nullptr, nullptr, nullptr, &captured);
    ASSERT_NE(window, nullptr) << GetLastError();
    EXPECT_EQ(captured.messages, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_GETTEXT}));
    EXPECT_EQ(captured.parameters, (std::vector<LPVOID>{&captured, &captured}));
    EXPECT_EQ(captured.textAtCreate, u"Titled") << "the default procedure keeps the text from WM_NCCREATE on";
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    EXPECT_EQ(process, GetCurrentProcessId());
    DestroyWindow(window);
    UnregisterClassW(u"CreationOrder", nullptr);
}

TEST(Windows, AProcedureThatRefusesCreationLeavesNoWindow)
{
    HWND made = nullptr;
    TestWindow refuseNc(TestWindow::MayFail{},
                        [&](HWND window, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
                            made = window;
                            if (message == WM_NCCREATE) {
                                return FALSE;
                            }
                            return std::nullopt;
                        });
    EXPECT_EQ(refuseNc.Handle(), nullptr);
    EXPECT_FALSE(IsWindow(made));
    EXPECT_EQ(refuseNc.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_NCDESTROY}));

    TestWindow refuseCreate(TestWindow::MayFail{}, [](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_CREATE) {
            return -1;
        }
        return std::nullopt;
    });
    EXPECT_EQ(refuseCreate.Handle(), nullptr);
    EXPECT_EQ(refuseCreate.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

TEST(Windows, DestructionReachesTheChildrenAndEndsWithTheParent)
{
    // Every window writes into one log, so that the order across windows shows.
    struct Entry {
        HWND window;
        UINT message;
        WPARAM wParam;
    };
    std::vector<Entry> order;
    auto record = [&](HWND window, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_DESTROY || message == WM_NCDESTROY || message == WM_PARENTNOTIFY) {
            order.push_back({window, message, wParam});
        }
        return std::nullopt;
    };
    TestWindow parent(record, nullptr, WS_POPUP);
    TestWindow child(record, parent.Handle(), WS_CHILD, 0, reinterpret_cast<HMENU>(101));
    TestWindow grandchild(record, child.Handle(), WS_CHILD, WS_EX_NOPARENTNOTIFY, reinterpret_cast<HMENU>(102));
    ASSERT_TRUE(grandchild.Handle());
    ASSERT_EQ(order.size(), 1u) << "only the child notifies its parent of its creation";
    EXPECT_EQ(order[0].message, static_cast<UINT>(WM_PARENTNOTIFY));
    EXPECT_EQ(order[0].wParam, MAKEWPARAM(WM_CREATE, 101));
    EXPECT_EQ(GetParent(child.Handle()), parent.Handle());
    EXPECT_TRUE(IsChild(parent.Handle(), grandchild.Handle()));
    EXPECT_FALSE(IsChild(grandchild.Handle(), parent.Handle()));

    PostMessageW(grandchild.Handle(), WM_USER, 0, 0);
    order.clear();
    ASSERT_TRUE(DestroyWindow(parent.Handle()));
    const HWND p = parent.Handle();
    const HWND c = child.Handle();
    const HWND g = grandchild.Handle();
    std::vector<std::pair<HWND, UINT>> seen;
    for (const Entry &entry : order) {
        seen.emplace_back(entry.window, entry.message);
    }
    // WM_DESTROY from the top down, WM_NCDESTROY from the bottom up; no child notifies.
    const std::vector<std::pair<HWND, UINT>> expected{{p, WM_DESTROY},   {c, WM_DESTROY},   {g, WM_DESTROY},
                                                      {g, WM_NCDESTROY}, {c, WM_NCDESTROY}, {p, WM_NCDESTROY}};
    EXPECT_EQ(seen, expected);
    for (HWND gone : {p, c, g}) {
        EXPECT_FALSE(IsWindow(gone));
    }
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) << "the posted message went with its window";
}

TEST(Windows, ADestroyedChildNotifiesItsParentFirstAndLeavesTheTree)
{
    TestWindow parent({}, nullptr, WS_POPUP);
    TestWindow first({}, parent.Handle(), WS_CHILD, 0, reinterpret_cast<HMENU>(1));
    TestWindow second({}, parent.Handle(), WS_CHILD, 0, reinterpret_cast<HMENU>(2));
    TestWindow third({}, parent.Handle(), WS_CHILD, 0, reinterpret_cast<HMENU>(3));
    // Children stand in the order they were made.
    EXPECT_EQ(GetWindow(parent.Handle(), GW_CHILD), first.Handle());
    EXPECT_EQ(GetWindow(first.Handle(), GW_HWNDNEXT), second.Handle());
    EXPECT_EQ(GetWindow(third.Handle(), GW_HWNDPREV), second.Handle());
    EXPECT_EQ(GetWindow(second.Handle(), GW_HWNDLAST), third.Handle());
    EXPECT_EQ(GetWindow(third.Handle(), GW_HWNDNEXT), nullptr);

    ASSERT_TRUE(DestroyWindow(second.Handle()));
    std::vector<Received> log = parent.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().message, static_cast<UINT>(WM_PARENTNOTIFY));
    EXPECT_EQ(log.back().wParam, MAKEWPARAM(WM_DESTROY, 2));
    EXPECT_EQ(reinterpret_cast<HWND>(log.back().lParam), second.Handle());
    EXPECT_EQ(GetWindow(first.Handle(), GW_HWNDNEXT), third.Handle());
    EXPECT_EQ(second.Messages({WM_NCCREATE, WM_CREATE}), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
}

TEST(Windows, OwnedWindowsGoBeforeTheirOwner)
{
    TestWindow owner({}, nullptr, WS_POPUP);
    TestWindow owned({}, owner.Handle(), WS_POPUP);
    EXPECT_EQ(GetWindow(owned.Handle(), GW_OWNER), owner.Handle());
    EXPECT_EQ(GetParent(owned.Handle()), owner.Handle()) << "a pop-up's parent is its owner";
    EXPECT_EQ(GetParent(owner.Handle()), nullptr);
    DestroyWindow(owner.Handle());
    EXPECT_FALSE(IsWindow(owned.Handle()));
    EXPECT_EQ(owned.Messages({WM_NCCREATE, WM_CREATE}), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
}

TEST(Windows, ValuesByIndexAndSubclassing)
{
    TestWindow window;
    HWND handle = window.Handle();
    EXPECT_EQ(GetWindowLongPtrW(handle, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&TestWindow::Procedure));
    EXPECT_EQ(GetWindowLongPtrW(handle, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&window));
    EXPECT_EQ(SetWindowLongW(handle, GWL_STYLE, WS_DISABLED), 0);
    EXPECT_EQ(GetWindowLongW(handle, GWL_STYLE), static_cast<LONG>(WS_DISABLED));
    SetWindowLongPtrW(handle, GWL_STYLE, WS_POPUP);
    EXPECT_EQ(GetWindowLongPtrW(handle, GWL_STYLE), static_cast<LONG>(WS_POPUP)) << "sign-extended, as the system's";
    EXPECT_EQ(GetWindowLongPtrW(handle, GWLP_ID), 0);

    // A subclass sees every message first and passes on the rest.
    static WNDPROC previous = nullptr;
    static int intercepted = 0;
    WNDPROC subclass = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_APP) {
            ++intercepted;
            return 55;
        }
        return CallWindowProcW(previous, hwnd, message, wParam, lParam);
    };
    previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(subclass)));
    EXPECT_EQ(previous, &TestWindow::Procedure);
    EXPECT_EQ(SendMessageW(handle, WM_APP, 0, 0), 55);
    EXPECT_EQ(SendMessageW(handle, WM_APP + 1, 0, 0), 0);
    EXPECT_EQ(intercepted, 1);
    EXPECT_EQ(window.Count(WM_APP), 0u);
    EXPECT_EQ(window.Count(WM_APP + 1), 1u);

    // The 64-bit window procedure has no 32-bit index, and unknown indexes none at all.
    for (int index : {GWLP_WNDPROC, -2, 0}) {
        SetLastError(0);
        EXPECT_EQ(GetWindowLongW(handle, index), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX)) << index;
    }
    SetLastError(0);
    EXPECT_EQ(SetWindowLongPtrW(handle, GWLP_WNDPROC, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "a window needs a procedure";
    EXPECT_EQ(GetWindowLongPtrW(handle, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(subclass));
}

TEST(Windows, TheTextGoesThroughTheProcedure)
{
    TestWindow window;
    EXPECT_EQ(GetWindowTextLengthW(window.Handle()), 4);
    ASSERT_TRUE(SetWindowTextW(window.Handle(), u"Vexlo ASIO Control Panel"));
    WCHAR text[64];
    EXPECT_EQ(GetWindowTextW(window.Handle(), text, 64), 24);
    EXPECT_EQ(std::u16string(text), u"Vexlo ASIO Control Panel");
    EXPECT_EQ(GetWindowTextW(window.Handle(), text, 6), 5) << "truncated, with its NUL";
    EXPECT_EQ(std::u16string(text), u"Vexlo");
    EXPECT_EQ(window.Count(WM_SETTEXT), 1u);
    EXPECT_EQ(window.Count(WM_GETTEXT), 2u);
}

TEST(Windows, CloseDestroysByDefault)
{
    TestWindow window;
    SendMessageW(window.Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(window.Handle()));
    EXPECT_EQ(window.Messages({WM_NCCREATE, WM_CREATE}),
              (std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
}

TEST(Windows, AMessageOnlyWindowIsNoOnesChildAndStandsAmongItsOwnKind)
{
    TestWindow messages;
    TestWindow shown({}, nullptr, WS_POPUP);
    EXPECT_EQ(GetParent(messages.Handle()), nullptr);
    EXPECT_EQ(GetWindow(messages.Handle(), GW_HWNDFIRST), messages.Handle());
    EXPECT_EQ(GetWindow(messages.Handle(), GW_HWNDNEXT), nullptr) << "the top-level window is not beside it";
    // A child of a message-only window is message-only too, and its parent's child.
    TestWindow child({}, messages.Handle(), WS_CHILD);
    EXPECT_EQ(GetParent(child.Handle()), messages.Handle());
}

TEST(Windows, AWindowBelongsToItsThreadAndGoesWithIt)
{
    HWND made = nullptr;
    DWORD maker = 0;
    std::thread([&] {
        TestWindow::RegisterClass();
        made = CreateWindowExW(0, TestWindow::kClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        maker = GetCurrentThreadId();
        // Another thread may ask about it, not destroy it.
    }).join();
    EXPECT_NE(maker, GetCurrentThreadId());
    EXPECT_FALSE(IsWindow(made)) << "a thread's windows end with it";
    EXPECT_FALSE(PostMessageW(made, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    WindowOnThread owned;
    EXPECT_EQ(GetWindowThreadProcessId(owned.Handle(), nullptr), owned.Thread());
    EXPECT_FALSE(DestroyWindow(owned.Handle()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(owned.Handle()));
}

// Every call that takes a window refuses one that is not (or no longer) there, and changes nothing.
TEST(Windows, NullAndDestroyedHandlesAreRefused)
{
    HWND destroyed;
    {
        TestWindow window;
        destroyed = window.Handle();
    }
    ASSERT_FALSE(IsWindow(destroyed));
    TestWindow alive;
    // The slot of the destroyed window is taken again: its old handle still names nothing.
    for (HWND bad : {HWND{nullptr}, destroyed, kNoSuchWindow}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
        auto expectInvalid = [](const char *call) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE)) << call;
            SetLastError(0);
        };
        EXPECT_FALSE(IsWindow(bad));
        if (bad != nullptr) {
            EXPECT_FALSE(PostMessageW(bad, WM_USER, 0, 0));
            expectInvalid("PostMessageW");
        }
        EXPECT_EQ(SendMessageW(bad, WM_USER, 0, 0), 0);
        expectInvalid("SendMessageW");
        EXPECT_FALSE(DestroyWindow(bad));
        expectInvalid("DestroyWindow");
        EXPECT_EQ(GetWindowLongPtrW(bad, GWLP_USERDATA), 0);
        expectInvalid("GetWindowLongPtrW");
        EXPECT_EQ(SetWindowLongPtrW(bad, GWLP_USERDATA, 1), 0);
        expectInvalid("SetWindowLongPtrW");
        EXPECT_EQ(GetParent(bad), nullptr);
        expectInvalid("GetParent");
        EXPECT_EQ(GetWindowThreadProcessId(bad, nullptr), 0u);
        expectInvalid("GetWindowThreadProcessId");
        if (bad != nullptr) { // a null window's timer is the thread's
            EXPECT_EQ(SetTimer(bad, 1, 10, nullptr), 0u);
            expectInvalid("SetTimer");
        }
        EXPECT_EQ(CreateWindowExW(0, TestWindow::kClassName, u"", WS_CHILD, 0, 0, 0, 0,
                                  bad == nullptr ? kNoSuchWindow : bad, nullptr, nullptr, nullptr),
                  nullptr);
        expectInvalid("CreateWindowExW under it");
        MSG message;
        EXPECT_EQ(GetMessageW(&message, bad == nullptr ? kNoSuchWindow : bad, 0, 0), -1);
        expectInvalid("GetMessageW");
    }
    EXPECT_EQ(CreateWindowExW(0, TestWindow::kClassName, u"", WS_CHILD, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TLW_WITH_WSCHILD)) << "a child needs a parent";
    EXPECT_EQ(alive.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE})) << "nothing reached the live window";
}

} // namespace
