#pragma once
// Runs a long-lived component until it ends by itself or the process is told
// to stop. SIGINT/SIGTERM cancel its run and ask it to shut down within a
// time limit; a second such signal or the limit passing forces the process
// out with status 1; SIGQUIT writes the stacks of every thread to the log and
// exits with status 1.

#include <chrono>
#include <functional>
#include <string>

#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/log/logger.hpp"

namespace norvane::utils {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<void> Run(const Context& ctx) = 0;
};

class ShutdownRunner : public Runner {
 public:
  virtual Result<void> Shutdown(const Context& ctx) = 0;
};

// The stacks of every thread of the process as text, cut to at most
// max_bytes.
std::string AllThreadStacks(std::size_t max_bytes);

struct GracefulShutdown {
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(15);
  // The component with Run and Shutdown; when null, Runner is used.
  ShutdownRunner* Shutdown = nullptr;
  utils::Runner* Run_ = nullptr;
  log::Logger Logger;

  // How a forced end leaves the process (tests replace it; it must not
  // return when the process is really to end). Called after Flush.
  std::function<void(int status)> Exit;
  // Makes sure the warning line of a forced end is written (the log file).
  std::function<void()> Flush;
  // The length of one waiting turn during a shutdown.
  std::chrono::nanoseconds Turn = std::chrono::seconds(1);

  // Returns the component's result, the shutdown's result, or the
  // context's error.
  Result<void> Run(const Context& ctx);
};

}  // namespace norvane::utils
