#include "state/streamer_config.h"

#include <fmt/format.h>

#include "base/error.h"
#include "platform/files.h"
#include "platform/services.h"
#include "protocol/json_map.h"
#include "state/private_file.h"

namespace kestrovan::state {
namespace json = protocol::json;
namespace {

constexpr json::FieldSpec kFields[] = {
    json::field<&StreamerConfig::server>("server"),
    json::field<&StreamerConfig::streamer_id>("streamer_id"),
    json::field<&StreamerConfig::token>("token"),
    json::field<&StreamerConfig::name>("name"),
};
constexpr json::RecordSpec kRecord{"struct StreamerConfig", kFields};

bool read_config(json::Source& s, void* out) {
  return json::read_record(s, kRecord, out);
}

}  // namespace

json::ReadResult<StreamerConfig> de_streamer_config(std::string_view bytes) {
  StreamerConfig out;
  if (auto error = json::read_text(bytes, read_config, &out))
    return Err<json::ReadError>{std::move(*error)};
  return out;
}

json::ReadResult<StreamerConfig> de_streamer_config_moved(std::string_view text) {
  return de_streamer_config(text);
}

std::string encode_streamer_config(const StreamerConfig& config) {
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out, json::JsonWriter::Style::Pretty);
  json::write_record(w, kRecord, &config);
  return out;
}

bool is_storable_token(std::string_view token) {
  if (token.empty() || token.size() > 512)
    return false;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    if (c < 0x20 || c == 0x7F)
      return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < token.size() && static_cast<unsigned char>(token[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

StreamerConfig load_streamer_config(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  if (!bytes.ok()) {
    throw Error(bytes.error().text)
        .with_context(
            fmt::format("reading {} (run `kestrovan-streamer enroll` first)", path.string()));
  }
  auto config = de_streamer_config(bytes.value());
  if (!config.ok())
    throw Error(config.error().message).with_context(fmt::format("parsing {}", path.string()));
  return std::move(config).value();
}

void save_streamer_config(const StreamerConfig& config, const std::filesystem::path& path) {
  if (!is_storable_token(config.token))
    throw Error("the server's new token is not one");
  PrivateWriteOptions options;
  options.temp_name = TempName::ReplaceExtension;
  write_private_file_atomically(path, encode_streamer_config(config), options);
}

StreamerConfig save_new_token(const std::filesystem::path& path,
                              const protocol::Uuid& running_id,
                              std::string_view token) {
  StreamerConfig config = load_streamer_config(path);
  if (config.streamer_id != running_id) {
    throw Error::format("{} is another PC's now ({}); not changing it", path.string(),
                        config.streamer_id.to_string());
  }
  if (!is_storable_token(token))
    throw Error("the server's new token is not one");
  config.token = std::string(token);
  save_streamer_config(config, path);
  return config;
}

}  // namespace kestrovan::state
