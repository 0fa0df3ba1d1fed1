// The circular hash chains of the engine's descriptor tables (the buffer
// pool's pages, the database objects): each descriptor links its chain
// through `hashNext` and `hashPrev`, and a slot of the table points at the
// chain's head. Only the engine's sources include this header.
#pragma once

namespace db {

// Puts `d` at the head of the chain `head`.
template <class T>
void HashChainPush(T*& head, T* d) {
  if (head == nullptr) {
    d->hashNext = d->hashPrev = d;
  } else {
    d->hashNext = head;
    d->hashPrev = head->hashPrev;
    head->hashPrev->hashNext = d;
    head->hashPrev = d;
  }
  head = d;
}

// Takes `d` off the chain `head`, leaving its links null.
template <class T>
void HashChainRemove(T*& head, T* d) {
  if (d->hashNext == d) {
    head = nullptr;
  } else {
    d->hashPrev->hashNext = d->hashNext;
    d->hashNext->hashPrev = d->hashPrev;
    if (head == d) head = d->hashNext;
  }
  d->hashNext = d->hashPrev = nullptr;
}

}  // namespace db
