#include "Window.h"

#include "Visible.h"

#include <win32/LastError.h>

#include <algorithm>

namespace user32 {

namespace {

constexpr uint32_t kSlotMask = 0xFFFF;
constexpr uint16_t kUsesLimit = 0x7FFF; // keeps handle values positive, as the system's

} // namespace

WindowTable &WindowTable::Process()
{
    // Never destroyed, as the queues that point into it.
    static WindowTable *const table = new WindowTable;
    return *table;
}

HWND WindowTable::Insert(std::shared_ptr<Window> window)
{
    size_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else if (slots_.size() < kLimit) {
        slot = slots_.size();
        slots_.emplace_back();
    } else {
        return nullptr;
    }
    Slot &entry = slots_[slot];
    entry.uses = entry.uses >= kUsesLimit ? 1 : static_cast<uint16_t>(entry.uses + 1);
    window->handle = reinterpret_cast<HWND>(static_cast<uintptr_t>((uint32_t{entry.uses} << 16) | (slot + 1)));
    entry.window = std::move(window);
    return entry.window->handle;
}

std::shared_ptr<Window> WindowTable::Find(HWND handle) const
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value > 0xFFFFFFFF || (value & kSlotMask) == 0) {
        return nullptr;
    }
    size_t slot = (value & kSlotMask) - 1;
    if (slot >= slots_.size() || slots_[slot].uses != (value >> 16)) {
        return nullptr;
    }
    return slots_[slot].window;
}

void WindowTable::Erase(HWND handle)
{
    if (!Find(handle)) {
        return;
    }
    size_t slot = (reinterpret_cast<uintptr_t>(handle) & kSlotMask) - 1;
    slots_[slot].window.reset();
    free_.push_back(slot);
}

std::vector<std::shared_ptr<Window>> WindowTable::All() const
{
    std::vector<std::shared_ptr<Window>> all;
    for (const Slot &slot : slots_) {
        if (slot.window) {
            all.push_back(slot.window);
        }
    }
    return all;
}

std::shared_ptr<Window> WindowOf(HWND handle)
{
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    return window ? window : win32::Fail(ERROR_INVALID_WINDOW_HANDLE, std::shared_ptr<Window>());
}

std::vector<HWND> &SiblingsOf(const Window &window)
{
    if (window.parent != nullptr) {
        // A child's parent outlives it in the table: its children leave first.
        return WindowTable::Process().Find(window.parent)->children;
    }
    return WindowTable::Process().TopLevel(window.messageOnly);
}

bool IsSelfOrDescendant(HWND ancestor, HWND window)
{
    for (std::shared_ptr<Window> current = WindowTable::Process().Find(window); current;
         current = WindowTable::Process().Find(current->parent)) {
        if (current->handle == ancestor) {
            return true;
        }
    }
    return false;
}

void Unlink(HWND handle)
{
    WindowTable &table = WindowTable::Process();
    std::shared_ptr<Window> window = table.Find(handle);
    if (!window) {
        return;
    }
    for (HWND child : std::vector<HWND>(window->children)) {
        Unlink(child);
    }
    visible::Detach(handle);
    std::erase(SiblingsOf(*window), handle);
    for (const std::shared_ptr<Window> &other : table.All()) {
        if (other->owner == handle) {
            other->owner = nullptr;
        }
    }
    --window->windowClass->windows;
    window->queue->Forget(handle);
    table.Erase(handle);
}

} // namespace user32
