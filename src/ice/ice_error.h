// The error values the ICE agent shares with the WebRTC stack: a kind with its debug name and a
// message text. A few kinds carry a value after a fixed prefix ("parse int: ", "url parse: ",
// "crypto: "); for those, and for Other, the message is built when the error is made.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan::ice {

enum class IceErrorKind {
  ErrUnknownCandidateType,
  ErrAddressParseFailed,
  ErrDetermineNetworkType,
  ErrAttributeTooShortIceCandidate,
  ErrParseRelatedAddr,
  ErrParseType,
  Other,
  ParseInt,
  ErrInvalidUrl,
  ErrSchemeType,
  Url,
  ErrHost,
  ErrStunQuery,
  ErrInvalidQuery,
  ErrProtoType,
  ErrAttributeNotFound,
  ErrAttributeSizeInvalid,
  Crypto,
  ErrInvalidMulticastDnsHostName,
  ErrLiteUsingNonHostCandidates,
  ErrUselessUrlsProvided,
  ErrLocalUfragInsufficientBits,
  ErrLocalPwdInsufficientBits,
  ErrRemoteUfragEmpty,
  ErrRemotePwdEmpty,
  ErrUnhandledStunpacket,
  ErrNonStunmessage,
  ErrUnexpectedStunrequestMessage,
  ErrPasswordEmpty,
  ErrMismatchUsername,
  ErrIntegrityMismatch,
  Stun,  // another error of the STUN codec, with its text
  Mdns,  // an error of the mDNS endpoint, with its text
};

struct IceError {
  IceErrorKind kind;
  std::string text;

  const std::string& message() const { return text; }
  std::string_view debug_name() const;
  bool operator==(const IceError& o) const { return kind == o.kind && text == o.text; }
};

// The error of a kind with its own message text.
IceError ice_error(IceErrorKind kind);
// A kind that carries a value: the message is the kind's prefix followed by `detail`
// (for Other, Stun and Mdns the message is `detail` itself).
IceError ice_error(IceErrorKind kind, std::string_view detail);

}  // namespace kestrovan::ice
