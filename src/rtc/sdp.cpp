#include "rtc/sdp.h"

#include <fmt/format.h>

#include "rtc/sdp_text.h"

namespace kestrovan::rtc {
namespace {

std::optional<SdpConnection> parse_connection(std::string_view value) {
  auto f = split_at_spaces(value);
  if (f.size() != 3)
    return std::nullopt;
  return SdpConnection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

std::optional<SdpBandwidth> parse_bandwidth(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  auto v = sdp_decimal<uint64_t>(value.substr(colon + 1));
  if (!v)
    return std::nullopt;
  return SdpBandwidth{std::string(value.substr(0, colon)), *v};
}

SdpAttribute parse_attribute(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos)
    return {std::string(value), std::nullopt};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

std::optional<SdpMedia> parse_media_line(std::string_view value) {
  auto f = split_at_spaces(value);
  if (f.size() < 3)
    return std::nullopt;
  SdpMedia m;
  m.media = std::string(f[0]);
  auto slash = f[1].find('/');
  auto port = sdp_decimal<uint16_t>(f[1].substr(0, slash));
  if (!port)
    return std::nullopt;
  m.port = *port;
  if (slash != std::string_view::npos) {
    m.port_count = sdp_decimal<uint16_t>(f[1].substr(slash + 1));
    if (!m.port_count)
      return std::nullopt;
  }
  m.protocol = std::string(f[2]);
  for (size_t i = 3; i < f.size(); ++i)
    m.formats.emplace_back(f[i]);
  return m;
}

void line(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += "\r\n";
}

void write_connection(std::string& out, const SdpConnection& c) {
  line(out, 'c', fmt::format("{} {} {}", c.network_type, c.address_type, c.address));
}

void write_bandwidths(std::string& out, const std::vector<SdpBandwidth>& bandwidths) {
  for (const auto& b : bandwidths)
    line(out, 'b', fmt::format("{}:{}", b.type, b.value));
}

void write_attributes(std::string& out, const SdpAttributeList& list) {
  for (const auto& a : list.attributes)
    line(out, 'a', a.value ? fmt::format("{}:{}", a.name, *a.value) : a.name);
}

}  // namespace

bool SdpAttributeList::has(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name)
      return true;
  return false;
}

std::optional<std::string_view> SdpAttributeList::first(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name)
      return a.value ? std::string_view(*a.value) : std::string_view();
  return std::nullopt;
}

std::vector<std::string_view> SdpAttributeList::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& a : attributes)
    if (a.name == name)
      out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
  return out;
}

void SdpAttributeList::add(std::string name, std::optional<std::string> value) {
  attributes.push_back({std::move(name), std::move(value)});
}

Result<SessionDescription, std::string> SessionDescription::parse(std::string_view text) {
  SessionDescription d;
  d.timings.clear();
  bool seen_version = false, seen_origin = false, seen_name = false;
  size_t line_number = 0;
  auto fail = [&](std::string_view what) {
    return Err{fmt::format("line {}: {}", line_number, what)};
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_number;
    if (!l.empty() && l.back() == '\r')
      l.remove_suffix(1);
    if (l.empty())
      continue;
    if (l.size() < 2 || l[1] != '=')
      return fail("not a <type>=<value> line");
    const char type = l[0];
    const std::string_view value = l.substr(2);
    if (!seen_version) {
      if (type != 'v' || value != "0")
        return fail("the description does not begin with v=0");
      seen_version = true;
      continue;
    }
    SdpMedia* m = d.media.empty() ? nullptr : &d.media.back();
    switch (type) {
      case 'v':
        return fail("a second v= line");
      case 'o': {
        auto f = split_at_spaces(value);
        if (m || seen_origin || f.size() != 6)
          return fail("a malformed o= line");
        d.origin = {std::string(f[0]), std::string(f[1]), std::string(f[2]),
                    std::string(f[3]), std::string(f[4]), std::string(f[5])};
        seen_origin = true;
        break;
      }
      case 's':
        if (m || seen_name)
          return fail("an s= line out of place");
        d.session_name = std::string(value);
        seen_name = true;
        break;
      case 'i':
        (m ? m->title : d.information) = std::string(value);
        break;
      case 'u':
        if (m)
          return fail("a u= line inside a media section");
        d.uri = std::string(value);
        break;
      case 'e':
      case 'p':
        if (m)
          return fail("an e= or p= line inside a media section");
        (type == 'e' ? d.emails : d.phones).emplace_back(value);
        break;
      case 'c': {
        auto c = parse_connection(value);
        if (!c)
          return fail("a malformed c= line");
        if (m) {
          m->connections.push_back(std::move(*c));
        } else {
          d.connection = std::move(*c);
        }
        break;
      }
      case 'b': {
        auto b = parse_bandwidth(value);
        if (!b)
          return fail("a malformed b= line");
        (m ? m->bandwidths : d.bandwidths).push_back(std::move(*b));
        break;
      }
      case 't': {
        auto f = split_at_spaces(value);
        std::optional<uint64_t> start, stop;
        if (f.size() == 2) {
          start = sdp_decimal<uint64_t>(f[0]);
          stop = sdp_decimal<uint64_t>(f[1]);
        }
        if (m || !start || !stop)
          return fail("a malformed t= line");
        d.timings.push_back({*start, *stop, {}});
        break;
      }
      case 'r':
        if (m || d.timings.empty())
          return fail("an r= line without its t= line");
        d.timings.back().repeats.emplace_back(value);
        break;
      case 'z':
        if (m)
          return fail("a z= line inside a media section");
        d.zone_adjustments = std::string(value);
        break;
      case 'k':
        (m ? m->key : d.key) = std::string(value);
        break;
      case 'a': {
        if (value.empty())
          return fail("an empty a= line");
        auto a = parse_attribute(value);
        (m ? m->attributes : d.attributes).push_back(std::move(a));
        break;
      }
      case 'm': {
        auto media = parse_media_line(value);
        if (!media)
          return fail("a malformed m= line");
        d.media.push_back(std::move(*media));
        break;
      }
      default:
        // RFC 8866 section 5: a description with a type letter the parser does not know is refused.
        return fail(fmt::format("unknown line type '{}'", type));
    }
  }
  if (!seen_version)
    return Err{std::string("the description is empty")};
  if (!seen_origin)
    return Err{std::string("the description has no o= line")};
  if (!seen_name)
    return Err{std::string("the description has no s= line")};
  if (d.timings.empty())
    d.timings.push_back({});
  return d;
}

std::string SessionDescription::to_string() const {
  std::string out;
  line(out, 'v', "0");
  line(out, 'o',
       fmt::format("{} {} {} {} {} {}", origin.username, origin.session_id, origin.session_version,
                   origin.network_type, origin.address_type, origin.address));
  line(out, 's', session_name);
  if (information)
    line(out, 'i', *information);
  if (uri)
    line(out, 'u', *uri);
  for (const auto& e : emails)
    line(out, 'e', e);
  for (const auto& p : phones)
    line(out, 'p', p);
  if (connection)
    write_connection(out, *connection);
  write_bandwidths(out, bandwidths);
  for (const auto& t : timings) {
    line(out, 't', fmt::format("{} {}", t.start, t.stop));
    for (const auto& r : t.repeats)
      line(out, 'r', r);
  }
  if (zone_adjustments)
    line(out, 'z', *zone_adjustments);
  if (key)
    line(out, 'k', *key);
  write_attributes(out, *this);
  for (const auto& m : media) {
    std::string port =
        m.port_count ? fmt::format("{}/{}", m.port, *m.port_count) : fmt::format("{}", m.port);
    std::string mline = fmt::format("{} {} {}", m.media, port, m.protocol);
    for (const auto& f : m.formats) {
      mline += ' ';
      mline += f;
    }
    line(out, 'm', mline);
    if (m.title)
      line(out, 'i', *m.title);
    for (const auto& c : m.connections)
      write_connection(out, c);
    write_bandwidths(out, m.bandwidths);
    if (m.key)
      line(out, 'k', *m.key);
    write_attributes(out, m);
  }
  return out;
}

}  // namespace kestrovan::rtc
