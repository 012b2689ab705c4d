// Message queues with real threads: posts from other threads in order, sends across threads
// that wait for the handler (and serve the waiting thread's own), WM_QUIT, thread messages,
// filters, destroyed windows, nested loops and the refusals.
#include "OwnedHandle.h"
#include "TestWindow.h"
#include "WaitUntil.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Messages, PostsFromAnotherThreadArriveInOrderThroughTheLoop)
{
    constexpr int kPosts = 2000;
    TestWindow window;
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) {
            ASSERT_TRUE(PostMessageW(window.Handle(), WM_USER + (i % 2), static_cast<WPARAM>(i), -i)) << GetLastError();
        }
        PostMessageW(window.Handle(), WM_APP, 0, 0);
    });
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_APP) == 1; }, 10s));
    poster.join();
    std::vector<Received> log = window.Log();
    std::vector<Received> posted;
    for (const Received &received : log) {
        if (received.message == WM_USER || received.message == WM_USER + 1) {
            posted.push_back(received);
        }
    }
    ASSERT_EQ(posted.size(), static_cast<size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) {
        EXPECT_EQ(posted[i].wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(posted[i].lParam, -i);
        EXPECT_EQ(posted[i].message, static_cast<UINT>(WM_USER + (i % 2)));
        EXPECT_EQ(posted[i].thread, GetCurrentThreadId()) << "handled on the window's thread";
    }
}

TEST(Messages, ASendFromAnotherThreadReturnsTheHandlersResult)
{
    TestWindow window([](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
        if (message == WM_APP) {
            return static_cast<LRESULT>(wParam * 1000 + lParam);
        }
        return std::nullopt;
    });
    std::atomic<LRESULT> result{0};
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        result = SendMessageW(window.Handle(), WM_APP, 42, 7);
        returned = true;
    });
    // The sender waits until this thread's loop serves the message.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_APP) == 1; }));
    sender.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, 42007);
    ASSERT_EQ(window.Count(WM_APP), 1u);
    EXPECT_EQ(window.Log().back().thread, GetCurrentThreadId());
}

TEST(Messages, AThreadWaitingForItsSendServesWhatIsSentToIt)
{
    // A sends to B; B's handler sends back to A before it answers: A serves it while it waits.
    TestWindow a([](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        return message == WM_APP + 1 ? std::optional<LRESULT>(5) : std::nullopt;
    });
    HWND aHandle = a.Handle();
    WindowOnThread b([aHandle](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_APP) {
            return SendMessageW(aHandle, WM_APP + 1, 0, 0) + 10;
        }
        return std::nullopt;
    });
    EXPECT_EQ(SendMessageW(b.Handle(), WM_APP, 0, 0), 15);
    EXPECT_EQ(a.Count(WM_APP + 1), 1u);
}

TEST(Messages, ASendToAWindowWhoseThreadEndsGetsZero)
{
    std::atomic<HWND> handle{nullptr};
    std::binary_semaphore sending{0};
    std::thread owner([&] {
        TestWindow window([](HWND, UINT, WPARAM, LPARAM) -> std::optional<LRESULT> { return 1; });
        handle = window.Handle();
        sending.acquire();
        std::this_thread::sleep_for(50ms); // the send waits in the queue
    });
    ASSERT_TRUE(WaitUntil([&] { return handle.load() != nullptr; }));
    sending.release();
    EXPECT_EQ(SendMessageW(handle, WM_APP, 0, 0), 0);
    owner.join();
}

// As the control panel hands a settings change over: a thread-pool callback posts a private
// message, which the window's loop then serves on its own thread.
TEST(Messages, AThreadPoolCallbackHandsWorkToTheLoop)
{
    TestWindow window;
    OwnedHandle changed = NewEvent(false, false);
    struct Context {
        HWND window;
        std::atomic<DWORD> thread{0};
    } context{window.Handle()};
    PTP_WAIT wait = CreateThreadpoolWait(
        [](PTP_CALLBACK_INSTANCE, PVOID parameter, PTP_WAIT, TP_WAIT_RESULT) {
            auto *into = static_cast<Context *>(parameter);
            into->thread = GetCurrentThreadId();
            PostMessageW(into->window, WM_APP + 7, 0, 0);
        },
        &context, nullptr);
    ASSERT_NE(wait, nullptr);
    SetThreadpoolWait(wait, changed.get(), nullptr);
    SetEvent(changed.get());
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_APP + 7) == 1; }));
    WaitForThreadpoolWaitCallbacks(wait, FALSE);
    CloseThreadpoolWait(wait);
    EXPECT_NE(context.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(window.Log().back().thread, GetCurrentThreadId());
}

TEST(Messages, QuitComesAfterWhatWasPostedAndEndsGetMessage)
{
    TestWindow window;
    PostMessageW(window.Handle(), WM_USER, 1, 0);
    PostQuitMessage(3);
    PostMessageW(window.Handle(), WM_USER, 2, 0);
    MSG message;
    std::vector<WPARAM> order;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        order.push_back(message.wParam);
        DispatchMessageW(&message);
    }
    EXPECT_EQ(got, FALSE);
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(order, (std::vector<WPARAM>{1, 2}));
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) << "one quit, taken once";
}

TEST(Messages, ThreadMessagesReachTheThreadsLoopAndAThreadWithoutAQueueIsRefused)
{
    std::atomic<DWORD> id{0};
    std::atomic<UINT> got{0};
    std::atomic<LPARAM> parameter{0};
    std::thread receiver([&] {
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue exists from here
        id = GetCurrentThreadId();
        if (GetMessageW(&message, reinterpret_cast<HWND>(-1), 0, 0) > 0) {
            got = message.message;
            parameter = message.lParam;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return id.load() != 0; }));
    EXPECT_TRUE(PostThreadMessageW(id, WM_APP + 5, 0, 99)) << GetLastError();
    receiver.join();
    EXPECT_EQ(got, static_cast<UINT>(WM_APP + 5));
    EXPECT_EQ(parameter, 99);

    EXPECT_FALSE(PostThreadMessageW(id, WM_APP, 0, 0)) << "its thread has ended";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(Messages, FiltersTakeOnlyWhatTheyNameAndLeaveTheRestInOrder)
{
    TestWindow parent({}, nullptr, WS_POPUP);
    TestWindow child({}, parent.Handle(), WS_CHILD);
    TestWindow other;
    PostMessageW(other.Handle(), WM_USER, 1, 0);
    PostMessageW(child.Handle(), WM_USER, 2, 0);
    PostMessageW(nullptr, WM_USER, 3, 0);
    PostMessageW(parent.Handle(), WM_APP, 4, 0);
    MSG message;
    // A window's filter takes its children's messages too.
    ASSERT_TRUE(PeekMessageW(&message, parent.Handle(), 0, 0, PM_REMOVE));
    EXPECT_EQ(message.wParam, 2u);
    ASSERT_TRUE(PeekMessageW(&message, parent.Handle(), WM_APP, WM_APP, PM_NOREMOVE));
    EXPECT_EQ(message.wParam, 4u);
    ASSERT_TRUE(PeekMessageW(&message, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_FALSE(PeekMessageW(&message, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    std::vector<WPARAM> rest;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        rest.push_back(message.wParam);
    }
    EXPECT_EQ(rest, (std::vector<WPARAM>{1, 4}));

    // Another thread's window is no filter of this thread's, nor is its message this thread's
    // to dispatch.
    WindowOnThread foreign;
    EXPECT_FALSE(PeekMessageW(&message, foreign.Handle(), 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINDOW_OF_OTHER_THREAD));
    MSG toForeign{foreign.Handle(), WM_USER, 0, 0, 0, {}};
    EXPECT_EQ(DispatchMessageW(&toForeign), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINDOW_OF_OTHER_THREAD));
}

TEST(Messages, DestroyingAWindowInTheLoopDropsItsPendingMessages)
{
    TestWindow survivor;
    TestWindow doomed;
    std::binary_semaphore posted{0};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            PostMessageW(doomed.Handle(), WM_USER, static_cast<WPARAM>(i), 0);
        }
        PostMessageW(survivor.Handle(), WM_APP, 0, 0);
        posted.release();
    });
    posted.acquire();
    poster.join();
    // The first message's handler destroys its window: the other 99 must never be seen.
    doomed.SetHandler([](HWND window, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_USER) {
            DestroyWindow(window);
        }
        return std::nullopt;
    });
    ASSERT_TRUE(PumpUntil([&] { return survivor.Count(WM_APP) == 1; }));
    EXPECT_EQ(doomed.Count(WM_USER), 1u);
    EXPECT_FALSE(IsWindow(doomed.Handle()));
    EXPECT_FALSE(PostMessageW(doomed.Handle(), WM_USER, 0, 0));
}

TEST(Messages, AModalLoopInsideAHandlerNests)
{
    // WM_APP runs a loop of its own until WM_APP + 1, which a worker posts while it runs;
    // messages posted meanwhile are served by the inner loop.
    int depth = 0;
    int deepest = 0;
    std::vector<int> seenAtDepth;
    TestWindow window;
    window.SetHandler([&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_APP) {
            ++depth;
            deepest = std::max(deepest, depth);
            bool ended = false;
            MSG inner;
            while (!ended && GetMessageW(&inner, nullptr, 0, 0) > 0) {
                ended = inner.message == WM_APP + 1;
                DispatchMessageW(&inner);
            }
            --depth;
            return 0;
        }
        if (message == WM_USER) {
            seenAtDepth.push_back(depth);
        }
        return std::nullopt;
    });
    HWND handle = window.Handle();
    std::thread worker([handle] {
        std::this_thread::sleep_for(20ms);
        PostMessageW(handle, WM_USER, 0, 0);
        PostMessageW(handle, WM_APP + 1, 0, 0);
        PostMessageW(handle, WM_USER, 0, 0);
    });
    PostMessageW(handle, WM_APP, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return seenAtDepth.size() == 2; }));
    worker.join();
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(seenAtDepth, (std::vector<int>{1, 0})) << "the inner loop served the first, the outer the last";
}

TEST(Messages, WhatCannotBePostedIsRefused)
{
    TestWindow window;
    for (UINT message : {WM_SETTEXT, WM_GETTEXT, WM_CREATE}) {
        EXPECT_FALSE(PostMessageW(window.Handle(), message, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY)) << message;
    }
    EXPECT_FALSE(PostMessageW(window.Handle(), WM_DEVICECHANGE, 0x8000, 0)) << "a broadcast record lives in the call";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
    EXPECT_FALSE(PeekMessageW(nullptr, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, 0x80));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(window.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
}

TEST(Messages, AFullQueueRefusesMoreAndKeepsWhatItHas)
{
    TestWindow window;
    std::thread poster([&] {
        for (size_t i = 0; i < 10000; ++i) {
            ASSERT_TRUE(PostMessageW(window.Handle(), WM_USER, i, 0));
        }
        EXPECT_FALSE(PostMessageW(window.Handle(), WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    });
    poster.join();
    MSG message;
    size_t taken = 0;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        EXPECT_EQ(message.wParam, taken++);
    }
    EXPECT_EQ(taken, 10000u);
}

TEST(Messages, KeysTranslateToCharactersWithoutModifiers)
{
    TestWindow window;
    for (WPARAM key : {WPARAM{'Q'}, WPARAM{'7'}, WPARAM{VK_RETURN}, WPARAM{0x70} /* F1: no character */}) {
        MSG down{window.Handle(), WM_KEYDOWN, key, 1, 0, {}};
        EXPECT_TRUE(TranslateMessage(&down));
    }
    MSG other{window.Handle(), WM_USER, 0, 0, 0, {}};
    EXPECT_FALSE(TranslateMessage(&other));
    std::vector<WPARAM> characters;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        EXPECT_EQ(message.message, static_cast<UINT>(WM_CHAR));
        characters.push_back(message.wParam);
    }
    EXPECT_EQ(characters, (std::vector<WPARAM>{'q', '7', '\r'}));
}

TEST(Messages, AWaitForMessagesAndObjectsEndsForEither)
{
    TestWindow window;
    OwnedHandle event = NewEvent(false, false);
    HANDLE handles[] = {event.get()};
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 20, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));

    std::thread([&] { PostMessageW(window.Handle(), WM_USER, 0, 0); }).join();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // The message is no longer new once the loop has looked, even if it left it there ...
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 20, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
    // ... unless the wait asks for any input that waits.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
    // Messages the mask does not name do not end it.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 20, QS_TIMER, MWMO_INPUTAVAILABLE),
              static_cast<DWORD>(WAIT_TIMEOUT));

    std::thread([&] { SetEvent(event.get()); }).join();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);

    // Waiting for all: the object and new input together.
    std::thread([&] { PostMessageW(window.Handle(), WM_USER, 1, 0); }).join();
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 30, QS_ALLINPUT, MWMO_WAITALL), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the event is not set";
    SetEvent(event.get());
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, handles, 5000, QS_ALLINPUT, MWMO_WAITALL | MWMO_INPUTAVAILABLE),
              WAIT_OBJECT_0);

    // A sent message wakes it for QS_SENDMESSAGE; the loop then serves it.
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        SendMessageW(window.Handle(), WM_APP, 0, 0);
        answered = true;
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_SENDMESSAGE), WAIT_OBJECT_0);
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_APP) == 1; }));
    sender.join();
    EXPECT_TRUE(answered);

    EXPECT_EQ(MsgWaitForMultipleObjects(64, handles, FALSE, 0, QS_ALLINPUT), WAIT_FAILED) << "63 objects at most";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0x100), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
