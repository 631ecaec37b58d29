#include "utils/throw_trace.hpp"

#include <dlfcn.h>

#include <array>
#include <typeinfo>

namespace norvane::utils {

namespace {

struct Thrown {
  const void* object = nullptr;
  Stacktrace stack;
};

// The last few throws of this thread: an exception may be thrown and caught
// while another one is being handled.
struct ThrowRing {
  std::array<Thrown, 8> slots;
  std::size_t next = 0;
  bool capturing = false;  // a throw while capturing (bad_alloc) is not recorded
};

thread_local ThrowRing ring;

void Record(const void* object) noexcept {
  if (ring.capturing) return;
  ring.capturing = true;
  try {
    Thrown& t = ring.slots[ring.next % ring.slots.size()];
    t.object = object;
    // Skips this function and the throw hook: the first frame is the thrower.
    t.stack = Stacktrace::Capture(2);
    ++ring.next;
  } catch (...) {
  }
  ring.capturing = false;
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

Stacktrace ThrownStack(const void* thrown) {
  for (std::size_t i = 0; i < ring.slots.size() && i < ring.next; ++i) {
    const Thrown& t = ring.slots[(ring.next - 1 - i) % ring.slots.size()];
    if (t.object == thrown) return t.stack;
  }
  return {};
}

Stacktrace CurrentThrownStack() {
  std::exception_ptr e = std::current_exception();
  if (!e) return {};
  // libstdc++'s exception_ptr holds the address of the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = *reinterpret_cast<void* const*>(&e);
  return ThrownStack(object);
}

}  // namespace norvane::utils

// The C++ runtime's throw entry, wrapped: every `throw` in the program (and
// in the libraries it loads) comes through here first.
namespace __cxxabiv1 {
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  static const auto real = reinterpret_cast<norvane::utils::CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  norvane::utils::Record(object);
  real(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
