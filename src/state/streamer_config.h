// streamer.json, the pairing details: the hub's base address, the PC's streamer id, its bearer
// token (a secret: never logged or shown) and its name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/json_read.h"
#include "protocol/uuid.h"

namespace kestrovan::state {

struct StreamerConfig {
  std::string server;
  protocol::Uuid streamer_id;
  std::string token;
  std::string name;
  bool operator==(const StreamerConfig&) const = default;
};

// Reads a whole file's bytes (strings must be UTF-8). Members in any order, unknown ones skipped,
// all four required, the array form accepted.
protocol::json::ReadResult<StreamerConfig> de_streamer_config(std::string_view bytes);
// The same for text already known to be UTF-8 (the pairing being moved); same results.
protocol::json::ReadResult<StreamerConfig> de_streamer_config_moved(std::string_view text);
// The file text: indented by two spaces, members in the order server, streamer_id, token, name,
// no line break after the closing brace.
std::string encode_streamer_config(const StreamerConfig& config);

// True for a token the program may store: 1 to 512 bytes, no control character (U+0000 to
// U+001F, U+007F to U+009F). A token with a line break would otherwise reach HTTP headers.
bool is_storable_token(std::string_view token);

// Throws Error "reading {} (run `kestrovan-streamer enroll` first)" or "parsing {}".
StreamerConfig load_streamer_config(const std::filesystem::path& path);
// Writes through the private writer with the temporary name "<stem>.json.tmp". Also refuses an
// unstorable token ("the server's new token is not one"), whichever flow it came from.
void save_streamer_config(const StreamerConfig& config, const std::filesystem::path& path);
// Replaces only the token of the file of the running streamer `running_id`. Writes nothing on any
// refusal; gives the record written.
StreamerConfig save_new_token(const std::filesystem::path& path,
                              const protocol::Uuid& running_id,
                              std::string_view token);

}  // namespace kestrovan::state
