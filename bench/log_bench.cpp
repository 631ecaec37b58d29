// Encoding a typical job status line as JSON, beside fmt::format of the
// same line (no escaping, no attribute model) as the baseline.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "utils/log/json_handler.hpp"
#include "utils/log/logger.hpp"
#include "utils/time.hpp"

namespace {

namespace log = norvane::utils::log;
using namespace std::chrono_literals;

// A fixed instant, so each run encodes the same timestamps. Its fraction fills all nine digits,
// and the offsets added below keep it that way: plus 150us gives .123606789, plus 2300us gives
// .125756789.
const log::TimePoint kEnqueued = log::TimePoint(std::chrono::seconds(1709622489)) + 123456789ns;

// Builds a fresh vector on every call, so whether its cost is measured depends on the caller:
// BM_JSONLine_Encode calls it once before its loop, BM_Logger_Info once per iteration. The
// durations agree with the timestamps: 150us queued plus 2150us running is 2300us end to end.
std::vector<log::Attr> TypicalAttrs() {
  return {log::String("status", "complete"),
          log::Time("enqueued_at", kEnqueued),
          log::String("job", "list"),
          log::String("job_id", "3f2a9c0d1e4b7a6"),
          log::Time("started_at", kEnqueued + 150us),
          log::Duration("queue_time", 150us),
          log::Time("finished_at", kEnqueued + 2300us),
          log::Duration("end_to_end_time", 2300us),
          log::Duration("execution_time", 2150us)};
}

// Discards bytes, counting them.
class CountingWriter final : public log::Writer {
 public:
  // Reports the full size as written, so callers never see a short write or an error. The counter
  // is a plain integer, and both users of this class log from one thread.
  norvane::utils::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return data.size();
  }
  std::size_t bytes = 0;
};

void BM_JSONLine_Encode(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  log::JSONHandler root(w, log::LevelInfo);
  auto h = root.WithAttrs({log::String("job_id", "3f2a9c0d1e4b7a6"), log::String("job", "list"),
                           log::String("request-id", "9b1e0c2d3a4f5e6")});
  // AppendLine is called on the concrete handler, while WithAttrs hands back a pointer that needs
  // a cast. The cast is unchecked, so it relies on WithAttrs of a JSONHandler returning another
  // one; h must stay in scope because json only borrows from it.
  const auto* json = static_cast<const log::JSONHandler*>(h.get());
  log::Record rec(kEnqueued + 2300us, log::LevelInfo, "NorvaneRPC Job", TypicalAttrs());
  std::string line;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // AppendLine adds to the string, so without this the line would grow with each iteration.
    // Clearing keeps the capacity, which leaves later iterations free of buffer growth.
    line.clear();
    json->AppendLine(line, rec);
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(fmt::format("{} bytes/line", line.size()));
}
BENCHMARK(BM_JSONLine_Encode);

// The whole logging call: attributes built, record stamped, line encoded and
// written under the handler's lock.
void BM_Logger_Info(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  log::Logger lg = log::Logger(std::make_shared<log::JSONHandler>(w, log::LevelInfo))
                       .With(log::String("job_id", "3f2a9c0d1e4b7a6"), log::String("job", "list"),
                             log::String("request-id", "9b1e0c2d3a4f5e6"));
  for (auto _ : state) lg.Log(nullptr, log::LevelInfo, "NorvaneRPC Job", TypicalAttrs());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(w->bytes));
}
BENCHMARK(BM_Logger_Info);

// Cost of a Debug call on a handler set to LevelInfo. The attribute is an ordinary argument, so it
// is still built before the call can be dropped.
void BM_Logger_Disabled(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  log::Logger lg(std::make_shared<log::JSONHandler>(w, log::LevelInfo));
  for (auto _ : state) lg.Debug("NorvaneRPC Job", log::String("job", "list"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Logger_Disabled);

// Baseline: the same line with fmt::format, values pasted in unescaped.
void BM_Baseline_FmtFormat(benchmark::State& state) {
  std::size_t bytes = 0;
  std::string line;
  for (auto _ : state) {
    // Derived from the constant, not read from the clock, to match the time stamped on the record
    // in BM_JSONLine_Encode.
    const log::TimePoint now = kEnqueued + 2300us;
    line = fmt::format(
        "{{\"time\":\"{}\",\"level\":\"{}\",\"msg\":\"{}\",\"job_id\":\"{}\",\"job\":\"{}\",\"request-id\":\"{}\","
        "\"status\":\"{}\",\"enqueued_at\":\"{}\",\"job\":\"{}\",\"job_id\":\"{}\",\"started_at\":\"{}\","
        "\"queue_time\":{},\"finished_at\":\"{}\",\"end_to_end_time\":{},\"execution_time\":{}}}\n",
        norvane::utils::FormatRFC3339Nano(now), "INFO", "NorvaneRPC Job", "3f2a9c0d1e4b7a6", "list",
        "9b1e0c2d3a4f5e6", "complete", norvane::utils::FormatRFC3339Nano(kEnqueued), "list", "3f2a9c0d1e4b7a6",
        norvane::utils::FormatRFC3339Nano(kEnqueued + 150us), std::chrono::nanoseconds(150us).count(),
        norvane::utils::FormatRFC3339Nano(now), std::chrono::nanoseconds(2300us).count(),
        std::chrono::nanoseconds(2150us).count());
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(fmt::format("{} bytes/line", line.size()));
}
BENCHMARK(BM_Baseline_FmtFormat);

}  // namespace

BENCHMARK_MAIN();
