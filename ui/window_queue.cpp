// Each thread's message queue: posted and sent messages, the wake-up pipe that ends
// a wait, the keyboard read by the thread whose window has the focus, and the
// delivery of a message to its window on the window's own thread.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>

#include "ui/window_state.h"

namespace ws {

namespace {

// How often the thread that reads the keyboard looks at the terminal's size.
constexpr int RESIZE_POLL_MS = 250;

void ReleaseQueue(ThreadQueue* queue);

// The thread's queue, which the thread owns: released with the thread.
struct QueueSlot {
    std::unique_ptr<ThreadQueue> queue;
    // This body runs before the queue member is freed, so ReleaseQueue can still use the queue
    // while it takes the pointer out of the shared records.
    ~QueueSlot() {
        if (queue != nullptr)
            ReleaseQueue(queue.get());
    }
};
thread_local QueueSlot t_slot;

// wParam carries the key without its shift flag. lParam carries that flag together with the
// character in the low 16 bits, where WsTranslateMessage looks for it.
void PostKeyLocked(ThreadQueue* queue, WindowHandle focus, u32 key, wchar_t ch) {
    u32 shift = key & WS_KEY_SHIFT;
    u32 vk = key & ~WS_KEY_SHIFT;
    queue->posted.push_back(
        {focus, WM_KEYDOWN, vk, static_cast<std::intptr_t>(shift | static_cast<u32>(ch & 0xFFFF))});
}

// Scripted keys come without a character, so one is derived here: 0x41 gives 'A'. A result of 0
// means that WsTranslateMessage will post no WM_CHAR for the key.
wchar_t KeyCharacter(u32 vk) {
    switch (vk) {
        case VK_TAB:
            return L'\t';
        case VK_RETURN:
            return L'\r';
        case VK_ESCAPE:
            return 0x1B;
        default:
            return (vk >= 0x20 && vk < 0x7F) ? static_cast<wchar_t>(vk) : 0;
    }
}

// Turns waiting keys into WM_KEYDOWN messages for the focus window; true when any
// arrived. Notes the end of input.
bool ReadInputLocked(ThreadQueue* queue) {
    System& s = Sys();
    WindowHandle focus = FocusWindowLocked(s);
    if (s.screen == ScreenKind::Headless) {
        // One scripted key is taken per call, so its message is handled, and may move the focus,
        // before the next key is addressed. The end is noted only by a call that finds the script
        // empty.
        if (!s.keys.empty()) {
            u32 key = s.keys.front();
            s.keys.pop_front();
            PostKeyLocked(queue, focus, key, KeyCharacter(key & ~WS_KEY_SHIFT));
            return true;
        }
        if (s.keysEnd)
            s.inputEnded = true;
        return false;
    }
    if (s.screen != ScreenKind::Terminal)
        return false;
    bool any = false;
    int cols = 0;
    int rows = 0;
    if (TerminalNewSize(s.cols, s.rows, &cols, &rows)) {
        ScreenResizedLocked(s, cols, rows);
        RepaintLocked();
    }
    for (;;) {
        u32 vk = 0;
        wchar_t character = 0;
        TerminalEvent event = TerminalReadKey(&vk, &character);
        if (event == TerminalEvent::None)
            break;
        if (event == TerminalEvent::Resized) {
            TerminalLibrarySize(&cols, &rows);
            if (cols != s.cols || rows != s.rows)
                ScreenResizedLocked(s, cols, rows);
            // The picture is sent again even when the size turns out to be unchanged.
            RepaintLocked();
            continue;
        }
        PostKeyLocked(queue, focus, vk, character);
        any = true;
    }
    return any;
}

// Sleeps until another thread wakes this one, or, for the thread that reads the
// keyboard, until a key arrives or it is time to look at the terminal's size.
void WaitForWake(ThreadQueue* queue, bool readsKeyboard) {
    struct pollfd fds[2];
    nfds_t n = 0;
    // The pipe always takes slot 0 and the terminal, if watched, slot 1; the checks after the poll
    // rely on that.
    fds[n++] = {queue->wakeRead, POLLIN, 0};
    int timeout = -1;
    int ttyFd = -1;
    {
        Lock lock(Sys().lock);
        if (readsKeyboard && Sys().screen == ScreenKind::Terminal && !Sys().inputEnded)
            ttyFd = TerminalInputFd();
    }
    if (ttyFd >= 0) {
        fds[n++] = {ttyFd, POLLIN, 0};
        timeout = RESIZE_POLL_MS;
    }
    // poll skips an entry with a negative descriptor, so slot 0 can stay in place. The timeout
    // then makes up for the missing wake-ups.
    if (queue->wakeRead < 0) {
        // Without a wake-up pipe the queue is looked at now and then.
        fds[0].fd = -1;
        timeout = RESIZE_POLL_MS;
    }
    // The lock is not held here; otherwise no other thread could post a message or draw during the
    // wait.
    poll(fds, n, timeout);
    char drain[64];
    // The pipe does not block, so reading stops once it is empty, and many wake-ups end just one
    // wait. The caller looks at its queue again afterwards, so a message added before the draining
    // is still found.
    while (queue->wakeRead >= 0 && read(queue->wakeRead, drain, sizeof drain) > 0) {
    }
    // Slot 1 is filled in only when n is 2. Noting the hang-up also stops later waits from
    // watching the terminal, where poll would return at once each time.
    if (n == 2 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        Lock lock(Sys().lock);
        Sys().inputEnded = true;
    }
}

// Hands a message to its window on the window's own thread.
std::intptr_t Deliver(const WsMessage& m) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(m.hwnd);
    if (w == nullptr)
        return 0;
    if (m.message == WM_RUN_MESSAGE_BOX) {
        // lParam is a plain pointer, so the request must stay alive until the box has been
        // answered.
        const auto* request = reinterpret_cast<const BoxRequest*>(m.lParam);
        lock.unlock();
        return static_cast<std::intptr_t>(
            RunMessageBoxHere(m.hwnd, request->text, request->title, request->buttons));
    }
    switch (w->kind) {
        case WindowKind::Dialog: {
            if (w->ended || w->proc == nullptr)
                return 0;
            // Copied while the lock is held, since w may be destroyed as soon as it is released.
            WsDialogProc proc = w->proc;
            lock.unlock();
            return proc(m.hwnd, m.message, m.wParam, m.lParam) ? 1 : 0;
        }
        case WindowKind::Static:
        case WindowKind::Progress:
            return ControlMessageLocked(w, m);
        case WindowKind::MessageBox:
            return BoxMessageLocked(w, m);
    }
    return 0;
}

void ReleaseQueue(ThreadQueue* queue) {
    System& s = Sys();
    Lock lock(s.lock);
    // Handles are collected first because destroying windows changes the map being walked.
    // Top-level ones are enough: their controls go with them.
    std::vector<WindowHandle> owned;
    for (const auto& [h, w] : s.windows)
        if (w->thread == queue && w->parent == 0)
            owned.push_back(h);
    for (WindowHandle h : owned) DestroyWindowLocked(h);
    // Senders still waiting on this thread are let go with the result 0; without this they would
    // wait for ever.
    for (SentMessage* sent : queue->sent) sent->done = true;
    s.sentDone.notify_all();
    // Removed before the pipe is closed, so that WakeAllLocked can no longer reach this queue.
    s.queues.erase(queue);
    if (s.focusThread == queue)
        s.focusThread = nullptr;
    if (queue->wakeRead >= 0)
        close(queue->wakeRead);
    if (queue->wakeWrite >= 0)
        close(queue->wakeWrite);
    // Takes the destroyed windows off the screen and lets the thread of the next window on top
    // start reading keys.
    RepaintLocked();
}

}  // namespace

ThreadQueue* CurrentQueueLocked() {
    if (t_slot.queue == nullptr) {
        auto queue = std::make_unique<ThreadQueue>();
        int fds[2];
        // Both ends are non-blocking: WaitForWake reads until nothing is left, and Wake is called
        // with the lock held and must not stall. If the call fails, the descriptors stay -1 and
        // waits fall back to a timeout.
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            queue->wakeRead = fds[0];
            queue->wakeWrite = fds[1];
        }
        Sys().queues.insert(queue.get());
        t_slot.queue = std::move(queue);
    }
    return t_slot.queue.get();
}

void Wake(ThreadQueue* queue) {
    if (queue->wakeWrite >= 0) {
        char byte = 1;
        // A full pipe already holds a wake-up.
        (void)!write(queue->wakeWrite, &byte, 1);
    }
}

void WakeAllLocked() {
    for (ThreadQueue* queue : Sys().queues) Wake(queue);
}

ThreadQueue* ThisThreadQueue() {
    return t_slot.queue.get();
}

// Each pass tries sent messages, then posted ones, the keyboard, the end of input and the quit
// flag, in that order, and starts over whenever it has handled or read something.
Next NextMessage(WsMessage* out, bool wait, bool stopAtInputEnd) {
    System& s = Sys();
    for (;;) {
        Lock lock(s.lock);
        ThreadQueue* queue = CurrentQueueLocked();
        if (!queue->sent.empty()) {
            SentMessage* sent = queue->sent.front();
            queue->sent.pop_front();
            lock.unlock();
            // Deliver takes the lock itself, so it must be free here. The sender blocks until done
            // is set, which keeps the record valid meanwhile.
            std::intptr_t result = Deliver(sent->message);
            lock.lock();
            sent->result = result;
            sent->done = true;
            s.sentDone.notify_all();
            continue;
        }
        if (!queue->posted.empty()) {
            *out = queue->posted.front();
            queue->posted.pop_front();
            return out->message == WM_QUIT ? Next::Quit : Next::Message;
        }
        bool focus = HasFocusLocked(s, queue);
        // New keys land in the posted queue, so the next pass hands them out. Input that ends is
        // therefore reported only after the keys already read.
        if (focus && !s.inputEnded && ReadInputLocked(queue))
            continue;
        if (stopAtInputEnd && s.inputEnded)
            return Next::InputEnded;
        if (queue->quit) {
            // Cleared so that one request ends one message loop.
            queue->quit = false;
            *out = {0, WM_QUIT, 0, 0};
            return Next::Quit;
        }
        if (!wait)
            return Next::Empty;
        lock.unlock();
        // A wake-up sent between the unlock and the poll stays in the pipe, so it is not lost.
        WaitForWake(queue, focus);
    }
}

}  // namespace ws

using namespace ws;

std::intptr_t WsSendMessage(WindowHandle window, u32 message, std::uintptr_t wParam,
                            std::intptr_t lParam) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return 0;
    // A thread that queued a message to itself would wait for ever, so its own windows are served
    // directly.
    if (w->thread == t_slot.queue.get()) {
        lock.unlock();
        return Deliver({window, message, wParam, lParam});
    }
    // The record lives on this stack and the queue holds only its address, so this function must
    // not return before done is set.
    SentMessage sent{{window, message, wParam, lParam}};
    w->thread->sent.push_back(&sent);
    Wake(w->thread);
    // All waiting senders share one condition variable; the test sorts out notifications meant for
    // others.
    s.sentDone.wait(lock, [&] { return sent.done; });
    return sent.result;
}

bool WsPostMessage(WindowHandle window, u32 message, std::uintptr_t wParam, std::intptr_t lParam) {
    System& s = Sys();
    Lock lock(s.lock);
    Window* w = FindLocked(window);
    if (w == nullptr)
        return false;
    w->thread->posted.push_back({window, message, wParam, lParam});
    Wake(w->thread);
    return true;
}

void WsPostQuitMessage() {
    System& s = Sys();
    Lock lock(s.lock);
    CurrentQueueLocked()->quit = true;
}

bool WsGetMessage(WsMessage* message) {
    // False means WM_QUIT, since this call waits and does not stop at the end of input.
    return NextMessage(message, true, false) == Next::Message;
}

bool WsPeekMessage(WsMessage* message) {
    Next next = NextMessage(message, false, false);
    // WM_QUIT counts as a message here, so the caller has to check for it. The message is also
    // removed from the queue.
    return next == Next::Message || next == Next::Quit;
}

bool WsTranslateMessage(const WsMessage* message) {
    if (message->message != WM_KEYDOWN)
        return false;
    wchar_t ch = static_cast<wchar_t>(static_cast<u32>(message->lParam) & 0xFFFF);
    if (ch == 0)
        return false;
    System& s = Sys();
    Lock lock(s.lock);
    // WM_CHAR goes to the back of the queue, behind messages already posted.
    CurrentQueueLocked()->posted.push_back({message->hwnd, WM_CHAR, static_cast<u32>(ch), 0});
    return true;
}

std::intptr_t WsDispatchMessage(const WsMessage* message) {
    if (message->hwnd == 0)
        return 0;
    return Deliver(*message);
}
