// Internals of the resource waiter (kernel/resource_waiter.cpp) that its
// tests reach. See kernel/res.h and kernel/README.md ("Resource waiter").
#pragma once

namespace res {

// Frees every waiter and the list, and empties anchor slot 28, so that a
// test starts without a resource waiter.
void DropListForTest();

}  // namespace res
