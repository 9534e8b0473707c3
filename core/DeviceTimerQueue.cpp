/*
 * The heap holds slot numbers ordered by due time, and m_position leads from a slot back to its
 * heap index, so a timer is changed or removed without a search. Swap updates both arrays
 * together, and the other methods rely on that. Set and RemoveAt restore the order through Up and
 * Down. PopDue takes one slot per call, so draining all due timers means calling it until it
 * returns -1.
 */
#include "core/DeviceTimerQueue.h"

#include <climits>
#include <utility>

DeviceTimerQueue::DeviceTimerQueue()
{
    // Index 0 is a real heap place, so a zeroed array would mark every slot as queued.
    m_position.fill(-1);
}

void DeviceTimerQueue::Set(int slot, int64_t due)
{
    if (slot < 0 || slot >= kSlots)
        return;
    const int index = m_position[size_t(slot)];
    m_due[size_t(slot)] = due;
    if (index < 0) {
        m_heap[size_t(m_size)] = int16_t(slot);
        m_position[size_t(slot)] = int16_t(m_size);
        ++m_size;
        Up(m_size - 1);
        return;
    }
    Up(index);
    // Up may have moved the slot, so its index is read again; at most one of the two calls moves
    // it.
    Down(m_position[size_t(slot)]);
}

void DeviceTimerQueue::Clear(int slot)
{
    if (slot >= 0 && slot < kSlots && m_position[size_t(slot)] >= 0)
        RemoveAt(m_position[size_t(slot)]);
}

bool DeviceTimerQueue::Has(int slot) const
{
    return slot >= 0 && slot < kSlots && m_position[size_t(slot)] >= 0;
}

int64_t DeviceTimerQueue::NextDue() const
{
    return m_size == 0 ? INT64_MAX : m_due[size_t(m_heap[0])];
}

int DeviceTimerQueue::PopDue(int64_t now)
{
    if (m_size == 0 || m_due[size_t(m_heap[0])] > now)
        return -1;
    const int slot = m_heap[0];
    RemoveAt(0);
    return slot;
}

void DeviceTimerQueue::Swap(int a, int b)
{
    std::swap(m_heap[size_t(a)], m_heap[size_t(b)]);
    m_position[size_t(m_heap[size_t(a)])] = int16_t(a);
    m_position[size_t(m_heap[size_t(b)])] = int16_t(b);
}

void DeviceTimerQueue::Up(int index)
{
    while (index > 0) {
        const int parent = (index - 1) / 2;
        if (!Earlier(index, parent))
            return;
        Swap(index, parent);
        index = parent;
    }
}

void DeviceTimerQueue::Down(int index)
{
    for (;;) {
        const int left = 2 * index + 1;
        if (left >= m_size)
            return;
        int child = left;
        if (left + 1 < m_size && Earlier(left + 1, left))
            child = left + 1;
        if (!Earlier(child, index))
            return;
        Swap(index, child);
        index = child;
    }
}

void DeviceTimerQueue::RemoveAt(int index)
{
    const int slot = m_heap[size_t(index)];
    const int last = m_size - 1;
    if (index != last)
        Swap(index, last);
    // Swap has just stored a heap index for this slot, so the mark must come after it.
    m_position[size_t(slot)] = -1;
    --m_size;
    if (index < m_size) {
        // The former last timer may belong higher or lower than the place it took.
        const int moved = m_heap[size_t(index)];
        Up(index);
        Down(m_position[size_t(moved)]);
    }
}
