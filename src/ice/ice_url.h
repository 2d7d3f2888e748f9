// ICE server URLs (RFC 7064 stun/stuns, RFC 7065 turn/turns with "?transport=").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ice/ice_error.h"

namespace kestrovan::ice {

enum class SchemeType : uint8_t { Stun = 0, Stuns = 1, Turn = 2, Turns = 3, Unknown = 4 };
enum class ProtoType : uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };

struct IceUrl {
  SchemeType scheme = SchemeType::Unknown;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string username;
  std::string password;
  ProtoType proto = ProtoType::Unknown;
  bool operator==(const IceUrl&) const = default;
};

std::string_view scheme_text(SchemeType s);
std::string_view url_proto_text(ProtoType p);
ProtoType proto_type_from_text(std::string_view text);

Result<IceUrl, IceError> ice_url_parse(std::string_view text);
std::string ice_url_fmt(const IceUrl& url);

}  // namespace kestrovan::ice
