#pragma once
// When each device slot next wants its periodic service, earliest first: the loop waits for the
// first of them and serves only the devices whose time came. Fixed in size, so setting and taking
// timers never allocates.

#include <array>
#include <cstddef>
#include <cstdint>

class DeviceTimerQueue {
public:
    static constexpr int kSlots = 256;

    DeviceTimerQueue();

    // Replaces the slot's timer; slots outside 0..255 are ignored.
    void Set(int slot, int64_t due);
    void Clear(int slot);
    bool Has(int slot) const;
    bool Empty() const { return m_size == 0; }
    int Size() const { return m_size; }
    // The earliest due time; INT64_MAX when no timer is set.
    int64_t NextDue() const;
    // Takes the earliest timer due at now (due <= now) and returns its slot, -1 when none is due.
    int PopDue(int64_t now);

private:
    bool Earlier(int a, int b) const { return m_due[size_t(m_heap[size_t(a)])] < m_due[size_t(m_heap[size_t(b)])]; }
    void Swap(int a, int b);
    void Up(int index);
    void Down(int index);
    void RemoveAt(int index);

    std::array<int16_t, kSlots> m_heap{};     // slots, a binary min-heap on their due times
    std::array<int16_t, kSlots> m_position{}; // each slot's index in the heap, -1 when not queued
    std::array<int64_t, kSlots> m_due{};
    int m_size = 0;
};
