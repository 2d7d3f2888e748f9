#include "ice/ice_error.h"

namespace kestrovan::ice {
namespace {

struct KindText {
  std::string_view debug;
  std::string_view message;
};

KindText texts(IceErrorKind kind) {
  switch (kind) {
    case IceErrorKind::ErrUnknownCandidateType:
      return {"ErrUnknownCandidateType", "unknown candidate type"};
    case IceErrorKind::ErrAddressParseFailed:
      return {"ErrAddressParseFailed", "failed to parse address"};
    case IceErrorKind::ErrDetermineNetworkType:
      return {"ErrDetermineNetworkType", "unable to determine networkType"};
    case IceErrorKind::ErrAttributeTooShortIceCandidate:
      return {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"};
    case IceErrorKind::ErrParseRelatedAddr:
      return {"ErrParseRelatedAddr", "could not parse related addresses"};
    case IceErrorKind::ErrParseType:
      return {"ErrParseType", "could not parse type"};
    case IceErrorKind::Other:
      return {"Other", ""};
    case IceErrorKind::ParseInt:
      return {"ParseInt", "parse int: "};
    case IceErrorKind::ErrInvalidUrl:
      return {"ErrInvalidUrl", "invalid url"};
    case IceErrorKind::ErrSchemeType:
      return {"ErrSchemeType", "unknown scheme type"};
    case IceErrorKind::Url:
      return {"Url", "url parse: "};
    case IceErrorKind::ErrHost:
      return {"ErrHost", "invalid hostname"};
    case IceErrorKind::ErrStunQuery:
      return {"ErrStunQuery", "queries not supported in stun address"};
    case IceErrorKind::ErrInvalidQuery:
      return {"ErrInvalidQuery", "invalid query"};
    case IceErrorKind::ErrProtoType:
      return {"ErrProtoType", "invalid transport protocol type"};
    case IceErrorKind::ErrAttributeNotFound:
      return {"ErrAttributeNotFound", "attribute not found"};
    case IceErrorKind::ErrAttributeSizeInvalid:
      return {"ErrAttributeSizeInvalid", "attribute size is invalid"};
    case IceErrorKind::Crypto:
      return {"Crypto", "crypto: "};
    case IceErrorKind::ErrInvalidMulticastDnsHostName:
      return {"ErrInvalidMulticastDnsHostName",
              "invalid mDNS HostName, must end with .local and can only contain a single '.'"};
    case IceErrorKind::ErrLiteUsingNonHostCandidates:
      return {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"};
    case IceErrorKind::ErrUselessUrlsProvided:
      return {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"};
    case IceErrorKind::ErrLocalUfragInsufficientBits:
      return {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"};
    case IceErrorKind::ErrLocalPwdInsufficientBits:
      return {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"};
    case IceErrorKind::ErrRemoteUfragEmpty:
      return {"ErrRemoteUfragEmpty", "remote ufrag is empty"};
    case IceErrorKind::ErrRemotePwdEmpty:
      return {"ErrRemotePwdEmpty", "remote pwd is empty"};
    case IceErrorKind::ErrUnhandledStunpacket:
      return {"ErrUnhandledStunpacket", "unhandled STUN packet"};
    case IceErrorKind::ErrNonStunmessage:
      return {"ErrNonStunmessage", "non-STUN message from STUN server"};
    case IceErrorKind::ErrUnexpectedStunrequestMessage:
      return {"ErrUnexpectedStunrequestMessage", "unexpected STUN request message"};
    case IceErrorKind::ErrPasswordEmpty:
      return {"ErrPasswordEmpty", "password is empty"};
    case IceErrorKind::ErrMismatchUsername:
      return {"ErrMismatchUsername", "username mismatch"};
    case IceErrorKind::ErrIntegrityMismatch:
      return {"ErrIntegrityMismatch", "integrity check failed"};
    case IceErrorKind::Stun:
      return {"Stun", ""};
    case IceErrorKind::Mdns:
      return {"Mdns", ""};
  }
  return {"Other", ""};
}

}  // namespace

std::string_view IceError::debug_name() const {
  return texts(kind).debug;
}

IceError ice_error(IceErrorKind kind) {
  return {kind, std::string(texts(kind).message)};
}

IceError ice_error(IceErrorKind kind, std::string_view detail) {
  if (kind == IceErrorKind::Other || kind == IceErrorKind::Stun || kind == IceErrorKind::Mdns ||
      kind == IceErrorKind::ErrMismatchUsername)
    return {kind, std::string(detail)};
  return {kind, std::string(texts(kind).message) + std::string(detail)};
}

}  // namespace kestrovan::ice
