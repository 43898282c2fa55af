// A doubly linked list threaded through the records it holds (a link as
// the record's first member), so that putting a record on a list never
// allocates: lists of reader elements and capture buffers are changed at
// DISPATCH_LEVEL under spin locks. The caller holds the list's lock.
#pragma once

#include <cstddef>

namespace kx7bulk {

struct ListLink {
    ListLink* next;
    ListLink* previous;
};

inline void ListInitialize(ListLink* head) { head->next = head->previous = head; }
inline bool ListIsEmpty(const ListLink* head) { return head->next == head; }

inline void ListInsertTail(ListLink* head, ListLink* entry) {
    entry->previous = head->previous;
    entry->next = head;
    head->previous->next = entry;
    head->previous = entry;
}

inline void ListRemove(ListLink* entry) {
    entry->previous->next = entry->next;
    entry->next->previous = entry->previous;
    entry->next = entry->previous = entry;
}

// The first entry, taken off the list; null when the list is empty.
inline ListLink* ListRemoveHead(ListLink* head) {
    if (ListIsEmpty(head)) return nullptr;
    ListLink* entry = head->next;
    ListRemove(entry);
    return entry;
}

}  // namespace kx7bulk
