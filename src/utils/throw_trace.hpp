#pragma once
// The stack where an exception was thrown, for reports of exceptions caught
// far from their origin (a job's panic). Every throw on a thread records its
// stack (the addresses only: a few microseconds); a catch handler asks for
// the stack of the object it caught.

#include <exception>

#include "utils/error.hpp"

namespace norvane::utils {

// Inside a catch handler: the stack captured where the exception object at
// `thrown` (the most derived object's address) was thrown on this thread.
// Empty when that throw was not seen (the throw happened too many throws ago).
Stacktrace ThrownStack(const void* thrown);
// The same for the exception being handled, whatever its type.
Stacktrace CurrentThrownStack();

}  // namespace norvane::utils
