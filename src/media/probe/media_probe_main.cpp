// kestrovan-media-probe: a test front end to the media library on the machine at
// KESTROVAN_SIM_ROOT, not part of the product; logs go to standard error under KESTROVAN_LOG.
//   kestrovan-media-probe input --window H --region L,T,R,B --inputs FILE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/log_filter.h"
#include "media/input_probe.h"
#include "platform/host.h"
#include "platform/services.h"

namespace {

// Records on standard error through the KESTROVAN_LOG filter.
class StderrSink final : public kestrovan::log::Sink {
 public:
  explicit StderrSink(kestrovan::core::LogFilter filter) : filter_(std::move(filter)) {}
  bool enabled(kestrovan::log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(const kestrovan::log::Record& record) override {
    std::fprintf(stderr, "%s\n", kestrovan::log::format_body(record).c_str());
  }

 private:
  kestrovan::core::LogFilter filter_;
};

}  // namespace

int main(int argc, char** argv) {
  kestrovan::platform::install(kestrovan::platform::make_host_services());
  const char* env = std::getenv("KESTROVAN_LOG");
  static StderrSink sink(kestrovan::core::LogFilter::from_env_value(
      env ? std::optional<std::string>(env) : std::nullopt));
  kestrovan::log::install_sink(&sink);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "input")
    return kestrovan::media::input_probe({args.begin() + 1, args.end()});
  std::fprintf(stderr,
               "kestrovan-media-probe: usage: input --window H --region L,T,R,B --inputs FILE\n");
  return 2;
}
