#include "state/managed_file.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/services.h"
#include "state/private_file.h"

namespace kestrovan::state {

void save_managed_settings(const std::filesystem::path& path,
                           const protocol::ManagedConfig& config) {
  with_context(fmt::format("keeping the server's settings in {}", path.string()), [&] {
    write_private_file_atomically(path, protocol::encode_managed_config_pretty(config));
  });
}

std::optional<protocol::ManagedConfig> load_managed_config(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  if (!bytes.ok())
    return std::nullopt;
  auto config = protocol::de_managed_config(bytes.value());
  if (!config.ok()) {
    KLOG_WARN("kestrovan_streamer::managed",
              fmt::format("ignoring {}: {}", path.string(), config.error().message));
    return std::nullopt;
  }
  return std::move(config).value();
}

}  // namespace kestrovan::state
