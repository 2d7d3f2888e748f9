#include "diagnostics/redaction.h"

#include <unicode/uchar.h>

#include <array>
#include <optional>

#include "base/ascii.h"
#include "base/utf8.h"
#include "state/text_rules.h"

namespace kestrovan::diagnostics {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kWindowTitle = "[window title]";
constexpr size_t npos = std::string_view::npos;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_word_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_';
}

// The byte length of the White_Space character at `pos`; 0 when there is none there.
size_t white_space_at(std::string_view text, size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80)
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
  const auto decoded = decode_utf8(text, pos);
  return decoded && is_white_space(decoded->code) ? decoded->length : 0;
}

// The first position at or after `from` that holds white space or one of `stops`; the end when
// there is none.
size_t find_stop(std::string_view text, size_t from, std::string_view stops) {
  for (size_t i = from; i < text.size(); ++i) {
    if (stops.find(text[i]) != npos || white_space_at(text, i) > 0)
      return i;
  }
  return text.size();
}

// The code point that ends right before `pos`; none at the start or after a broken sequence.
std::optional<char32_t> code_point_before(std::string_view text, size_t pos) {
  if (pos == 0)
    return std::nullopt;
  size_t start = pos - 1;
  for (int back = 0;
       back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back)
    --start;
  const auto decoded = decode_utf8(text, start);
  if (!decoded || start + decoded->length != pos)
    return std::nullopt;
  return decoded->code;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (u_isUAlphabetic(static_cast<UChar32>(c)))
    return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<IpAddress> read_ip(std::string_view text) {
  if (text.find('\0') != npos)
    return std::nullopt;
  return IpAddress::parse(text);
}

bool reads_as_ip_or_socket(std::string_view text) {
  if (text.find('\0') != npos)
    return false;
  return IpAddress::parse(text).has_value() || SocketAddress::parse(text).has_value();
}

std::string address_mark(const IpAddress& address) {
  return "[ip:" + std::string(address_class(address)) + "]";
}

// Where a line's text ends: before its line feed and a carriage return in front of it.
size_t content_end(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
    --end;
  return end;
}

// Pass 1: the window title of a window-switch line, and any `title=` field value.
std::string redact_titles(std::string_view line) {
  std::string out(line);
  for (const std::string_view marker :
       {std::string_view("the app's window was replaced: "),
        std::string_view("following a window the app launched: ")}) {
    const size_t at = line.find(marker);
    if (at == npos)
      continue;
    const size_t rest = at + marker.size();
    const std::string_view tail = line.substr(rest);
    const size_t open = tail.find(" (");
    size_t close = tail.rfind(") session_id=");
    if (close == npos) {
      const size_t end = content_end(tail);
      if (end > 0 && tail[end - 1] == ')')
        close = end - 1;
    }
    if (open == npos || close == npos || close <= open)
      continue;
    size_t from = open + 2;
    if (marker.starts_with("following")) {
      const size_t comma = tail.substr(from, close - from).find(", ");
      if (comma != npos)
        from += comma + 2;
    }
    out = std::string(line.substr(0, rest + from)) + std::string(kWindowTitle) +
          std::string(line.substr(rest + close));
    break;
  }
  // A `title=` field: its value runs to the closing quote when quoted, else to the end of the
  // line (field values are not quoted, and a title may hold anything).
  std::string result;
  size_t pos = 0;
  for (;;) {
    const size_t at = out.find("title=", pos);
    if (at == npos)
      break;
    if (at > 0 && is_word_char(out[at - 1])) {
      result.append(out, pos, at + 6 - pos);
      pos = at + 6;
      continue;
    }
    const size_t value = at + 6;
    result.append(out, pos, value - pos);
    const std::string_view rest(std::string_view(out).substr(value));
    if (!rest.empty() && rest.front() == '"') {
      const size_t close = rest.find('"', 1);
      result += '"';
      result += kWindowTitle;
      if (close == npos) {
        pos = value + content_end(rest);
        break;
      }
      pos = value + close;
      continue;
    }
    const size_t end = content_end(rest);
    if (end > 0)
      result += kWindowTitle;
    pos = value + end;
    break;
  }
  result.append(out, pos, npos);
  return result;
}

// Pass 2: the token after every "bearer " (any case).
std::string redact_bearer(std::string_view line) {
  std::string out;
  size_t pos = 0;
  constexpr std::string_view kBearer = "bearer ";
  for (;;) {
    size_t at = npos;
    for (size_t i = pos; i + kBearer.size() <= line.size(); ++i) {
      if (ascii_iequal(line.substr(i, kBearer.size()), kBearer)) {
        at = i;
        break;
      }
    }
    if (at == npos)
      break;
    const size_t token = at + kBearer.size();
    const size_t end = find_stop(line, token, "\"',;");
    out.append(line.substr(pos, token - pos));
    if (end > token)
      out += kRedacted;
    pos = end;
  }
  out.append(line.substr(pos));
  return out;
}

// Pass 3: argon2 password hashes.
std::string redact_argon2(std::string_view line) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = line.find("$argon2", pos);
    if (at == npos)
      break;
    out.append(line.substr(pos, at - pos));
    out += kRedacted;
    pos = find_stop(line, at, "\"'");
  }
  out.append(line.substr(pos));
  return out;
}

bool is_secret_key(std::string_view word) {
  const std::string lower = ascii_lower(word);
  for (const std::string_view key :
       {"token", "password", "passwd", "secret", "authorization", "cookie", "api_key", "apikey"}) {
    if (lower.find(key) != npos)
      return true;
  }
  return false;
}

// Pass 4: the value after a key that looks like it names a secret.
std::string redact_secret_values(std::string_view line) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (!is_word_char(line[i])) {
      ++i;
      continue;
    }
    size_t word_end = i;
    while (word_end < line.size() && is_word_char(line[word_end]))
      ++word_end;
    const std::string_view word = line.substr(i, word_end - i);
    i = word_end;
    if (!is_secret_key(word))
      continue;
    size_t p = word_end;
    if (p < line.size() && (line[p] == '"' || line[p] == '\''))
      ++p;
    while (p < line.size() && line[p] == ' ')
      ++p;
    if (p >= line.size() || (line[p] != ':' && line[p] != '='))
      continue;
    ++p;
    while (p < line.size() && line[p] == ' ')
      ++p;
    if (p < line.size() && (line[p] == '"' || line[p] == '\'')) {
      const char quote = line[p];
      const size_t start = p + 1;
      const size_t end_of_text = content_end(line);
      if (start >= end_of_text || line[start] == quote) {
        i = start;
        continue;
      }
      size_t close = line.find(quote, start);
      if (close == npos)
        close = end_of_text;
      out.append(line.substr(copied, start - copied));
      out += kRedacted;
      copied = close;
      i = close;
      continue;
    }
    // A value the secret list has already replaced stays as it is.
    if (line.substr(p).starts_with(kRedacted)) {
      i = p + kRedacted.size();
      continue;
    }
    const size_t end = find_stop(line, p, "\"&),;]}");
    if (end > p) {
      out.append(line.substr(copied, p - copied));
      out += kRedacted;
      copied = end;
    }
    i = end;
  }
  out.append(line.substr(copied));
  return out;
}

bool is_uuid(std::string_view word) {
  constexpr std::array<size_t, 5> kGroups = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t g = 0; g < kGroups.size(); ++g) {
    if (g > 0) {
      if (pos >= word.size() || word[pos] != '-')
        return false;
      ++pos;
    }
    for (size_t k = 0; k < kGroups[g]; ++k, ++pos) {
      if (pos >= word.size() || !is_hex_digit(word[pos]))
        return false;
    }
  }
  return pos == word.size();
}

// Pass 5: long mixed tokens.
std::string redact_long_words(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (!is_word_char(line[i])) {
      out += line[i++];
      continue;
    }
    size_t end = i;
    while (end < line.size() && is_word_char(line[end]))
      ++end;
    out += redact_long_word(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool ends_path(char c) {
  return std::string_view("\t\r\n\"'*:<>?|").find(c) != npos;
}

// Whether a drive path with these directory names (lower-cased) is one the report may show.
bool is_kept_drive_path(const std::vector<std::string>& dirs) {
  if (dirs.empty())
    return false;
  const std::string& first = dirs[0];
  if (first == "windows" || first == "programdata" || first == "program files" ||
      first == "program files (x86)")
    return true;
  if (dirs.size() >= 3 && first == "users" && dirs[2] == "appdata")
    return true;
  if (dirs.size() == 3 && first == "users" && dirs[2] == "desktop") {
    const std::string& who = dirs[1];
    return who == "public" || who == "default" || who == "all users" || who == "default user" ||
           who == "<user>";
  }
  return false;
}

// Pass 6: folder paths become "[path]", unless they are system or per-user program folders.
std::string redact_paths(std::string_view line) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < line.size()) {
    bool drive = false;
    char sep = '\\';
    if (i + 2 < line.size() && is_ascii_letter(line[i]) && line[i + 1] == ':' &&
        (line[i + 2] == '\\' || line[i + 2] == '/')) {
      drive = true;
      sep = line[i + 2];
    } else if (i + 1 < line.size() && line[i] == '\\' && line[i + 1] == '\\' &&
               !(i > 0 && line[i - 1] == ':')) {
      drive = false;
    } else {
      ++i;
      continue;
    }
    if (const auto before = code_point_before(line, i);
        before && (*before == '_' || is_unicode_alphanumeric(*before))) {
      ++i;
      continue;
    }
    size_t p = i + (drive ? 3 : 2);
    while (p < line.size() && line[p] == sep)
      ++p;
    std::vector<std::string> dirs;
    size_t last_dir_end = npos;
    size_t path_end = p;
    for (;;) {
      const size_t start = p;
      while (p < line.size() && line[p] != sep && !ends_path(line[p]))
        ++p;
      if (p < line.size() && line[p] == sep) {
        dirs.push_back(state::lower_case(line.substr(start, p - start)));
        last_dir_end = p;
        while (p < line.size() && line[p] == sep)
          ++p;
        continue;
      }
      path_end = p;
      break;
    }
    if (dirs.empty()) {
      ++i;
      continue;
    }
    if (drive && is_kept_drive_path(dirs)) {
      i = path_end;
      continue;
    }
    out.append(line.substr(copied, i - copied));
    out += "[path]";
    copied = last_dir_end;
    i = last_dir_end;
  }
  out.append(line.substr(copied));
  return out;
}

// Pass 7: the values of user keys.
std::string redact_user_values(std::string_view line) {
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  for (;;) {
    size_t best = npos, best_len = 0;
    for (const std::string_view key : {"user=", "username=", "viewer=", "subject="}) {
      size_t at = line.find(key, from);
      while (at != npos && at > 0 && is_word_char(line[at - 1]))
        at = line.find(key, at + 1);
      if (at != npos && at < best) {
        best = at;
        best_len = key.size();
      }
    }
    if (best == npos)
      break;
    size_t start = best + best_len;
    size_t end = 0;
    size_t resume = 0;
    if (start < line.size() && line[start] == '"') {
      ++start;
      const size_t close = line.find('"', start);
      end = close == npos ? content_end(line) : close;
      if (end < start)
        end = start;
      resume = end;
    } else {
      end = find_stop(line, start, "");
      resume = end;
    }
    const std::string_view value = line.substr(start, end - start);
    from = resume;
    if (value.empty() || reads_as_ip_or_socket(value))
      continue;
    out.append(line.substr(copied, start - copied));
    out += "[user]";
    const size_t at_sign = value.find('@');
    if (at_sign != npos && reads_as_ip_or_socket(value.substr(at_sign + 1))) {
      out += '@';
      out.append(value.substr(at_sign + 1));
    }
    copied = end;
  }
  out.append(line.substr(copied));
  return out;
}

// Pass 8: IPv6 addresses, bracketed or bare (with a zone).
std::string redact_ipv6(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '[') {
      const size_t close = line.substr(i + 1, 64).find(']');
      if (close != npos) {
        std::string_view inside = line.substr(i + 1, close);
        if (const size_t zone = inside.find('%'); zone != npos)
          inside = inside.substr(0, zone);
        if (const auto ip = read_ip(inside); ip && ip->is_v6()) {
          out += address_mark(*ip);
          i += close + 2;
          continue;
        }
      }
      out += c;
      ++i;
      continue;
    }
    const bool may_start = is_hex_digit(c) || c == ':' || c == '.';
    const bool after_blocker = i > 0 && (line[i - 1] == '_' || is_ascii_alnum(line[i - 1]) ||
                                         line[i - 1] == '.' || line[i - 1] == ':');
    if (!may_start || after_blocker) {
      out += c;
      ++i;
      continue;
    }
    size_t run_end = i;
    while (run_end < line.size() &&
           (is_hex_digit(line[run_end]) || line[run_end] == ':' || line[run_end] == '.'))
      ++run_end;
    size_t cand_end = run_end;
    while (cand_end > i && line[cand_end - 1] == '.')
      --cand_end;
    size_t end = cand_end;
    if (cand_end == run_end && end < line.size() && line[end] == '%') {
      ++end;
      while (end < line.size() && (is_ascii_alnum(line[end]) || line[end] == '_'))
        ++end;
    }
    const std::string_view candidate = line.substr(i, cand_end - i);
    size_t colons = 0;
    bool hex = false;
    for (const char k : candidate) {
      colons += k == ':' ? 1 : 0;
      hex = hex || is_hex_digit(k);
    }
    const bool followed_badly =
        end < line.size() && (line[end] == '_' || is_ascii_alnum(line[end]));
    if (colons >= 2 && hex && !followed_badly) {
      if (const auto ip = read_ip(candidate); ip && ip->is_v6()) {
        out += address_mark(*ip);
        i = end;
        continue;
      }
    }
    const size_t skip = std::max(end, i + 1);
    out.append(line.substr(i, skip - i));
    i = skip;
  }
  return out;
}

// One to three digits, no leading zero in a longer number, at most 255; gives the end.
std::optional<size_t> read_octet(std::string_view line, size_t pos) {
  size_t end = pos;
  while (end < line.size() && end - pos < 3 && is_ascii_digit(line[end]))
    ++end;
  if (end == pos)
    return std::nullopt;
  if (end < line.size() && is_ascii_digit(line[end]))
    return std::nullopt;
  if (end - pos > 1 && line[pos] == '0')
    return std::nullopt;
  int value = 0;
  for (size_t k = pos; k < end; ++k)
    value = value * 10 + (line[k] - '0');
  if (value > 255)
    return std::nullopt;
  return end;
}

bool after_version_word(std::string_view before) {
  size_t end = before.size();
  while (end > 0 && std::string_view(" \"':=").find(before[end - 1]) != npos)
    --end;
  return end >= 7 && ascii_iequal(before.substr(end - 7, 7), "version");
}

// Pass 9: IPv4 addresses (version numbers stay).
std::string redact_ipv4(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    const bool after_blocker =
        i > 0 && (line[i - 1] == '.' || line[i - 1] == '_' || is_ascii_alnum(line[i - 1]));
    if (!is_ascii_digit(c) || after_blocker) {
      out += c;
      ++i;
      continue;
    }
    size_t p = i;
    bool ok = true;
    for (int part = 0; part < 4 && ok; ++part) {
      if (part > 0) {
        if (p < line.size() && line[p] == '.')
          ++p;
        else
          ok = false;
      }
      if (ok) {
        const auto end = read_octet(line, p);
        if (end)
          p = *end;
        else
          ok = false;
      }
    }
    if (ok && p < line.size()) {
      const char next = line[p];
      if (is_ascii_alnum(next) || next == '_')
        ok = false;
      else if (next == '.' && p + 1 < line.size() && is_ascii_digit(line[p + 1]))
        ok = false;
    }
    if (!ok) {
      size_t skip = i;
      while (skip < line.size() && (is_ascii_digit(line[skip]) || line[skip] == '.'))
        ++skip;
      out.append(line.substr(i, skip - i));
      i = skip;
      continue;
    }
    const std::string_view candidate = line.substr(i, p - i);
    const auto ip = read_ip(candidate);
    if (!ip || after_version_word(line.substr(0, i)))
      out.append(candidate);
    else
      out += address_mark(*ip);
    i = p;
  }
  return out;
}

bool ends_user_name(char c) {
  return std::string_view("\\/\"'\n\r:;,|*?<>").find(c) != npos;
}

// Pass 10: the user's folder name in "\Users\<name>" and "/Users/<name>".
std::string redact_user_folders(std::string_view line) {
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  for (;;) {
    size_t at = npos;
    for (size_t k = from; k + 7 <= line.size(); ++k) {
      const std::string_view seven = line.substr(k, 7);
      if (ascii_iequal(seven, "\\users\\") || ascii_iequal(seven, "/users/")) {
        at = k;
        break;
      }
    }
    if (at == npos)
      break;
    size_t start = at + 7;
    while (start < line.size() && line[start] == '\\')
      ++start;
    size_t end = start;
    while (end < line.size() && !ends_user_name(line[end]))
      ++end;
    from = end;
    const std::string name = ascii_lower(line.substr(start, end - start));
    if (name.empty() || name == "public" || name == "<user>" || name == "default" ||
        name == "all users" || name == "default user")
      continue;
    out.append(line.substr(copied, start - copied));
    out += "<user>";
    copied = end;
  }
  out.append(line.substr(copied));
  return out;
}

// The private-key pass: each block whose header names a private key becomes one marker.
std::string redact_private_keys(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t begin = text.find("-----BEGIN", pos);
    if (begin == npos) {
      out.append(text.substr(pos));
      return out;
    }
    size_t header_end = text.find('\n', begin);
    if (header_end == npos)
      header_end = text.size();
    const std::string_view header = text.substr(begin, header_end - begin);
    if (header.find("PRIVATE KEY") == npos) {
      out.append(text.substr(pos, header_end - pos));
      pos = header_end;
      if (pos >= text.size())
        return out;
      continue;
    }
    out.append(text.substr(pos, begin - pos));
    out += "[redacted private key]";
    const size_t end = text.find("-----END", begin);
    if (end == npos)
      return out;
    const size_t tail = text.find("KEY-----", end);
    if (tail == npos)
      return out;
    pos = tail + 8;
  }
}

}  // namespace

std::string_view address_class(const IpAddress& address) {
  const uint8_t* b = address.data();
  if (address.is_v6()) {
    bool mapped = true;
    for (size_t k = 0; k < 10; ++k)
      mapped = mapped && b[k] == 0;
    mapped = mapped && b[10] == 0xff && b[11] == 0xff;
    if (mapped)
      return address_class(IpAddress::v4({b[12], b[13], b[14], b[15]}));
    bool zero_head = true;
    for (size_t k = 0; k < 15; ++k)
      zero_head = zero_head && b[k] == 0;
    if (zero_head && b[15] == 0)
      return "any";
    if (zero_head && b[15] == 1)
      return "loopback";
    if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80))
      return "private";
    return "public";
  }
  if (b[0] == 127)
    return "loopback";
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)
    return "any";
  if (b[0] == 10 || (b[0] == 100 && b[1] >= 64 && b[1] <= 127) || (b[0] == 169 && b[1] == 254) ||
      (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168))
    return "private";
  return "public";
}

std::vector<std::string> secret_list(std::string_view token) {
  if (token.size() < 8)
    return {};
  return {std::string(token)};
}

std::string redact_report(std::string_view text, const std::vector<std::string>& secrets) {
  std::string current(text);
  for (const auto& secret : secrets) {
    if (secret.empty())
      continue;
    std::string replaced;
    size_t pos = 0;
    for (size_t at; (at = current.find(secret, pos)) != npos; pos = at + secret.size()) {
      replaced.append(current, pos, at - pos);
      replaced += kRedacted;
    }
    replaced.append(current, pos, npos);
    current = std::move(replaced);
  }
  return redact_report_lines(redact_private_keys(current));
}

std::string redact_report_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == npos ? text.size() : end + 1;
    out += redact_line(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string redact_line(std::string_view line) {
  std::string s = redact_titles(line);
  s = redact_bearer(s);
  s = redact_argon2(s);
  s = redact_secret_values(s);
  s = redact_long_words(s);
  s = redact_paths(s);
  s = redact_user_values(s);
  s = redact_ipv6(s);
  s = redact_ipv4(s);
  return redact_user_folders(s);
}

std::string redact_long_word(std::string_view word) {
  if (word.size() < 32 || is_uuid(word))
    return std::string(word);
  bool non_hex = false, upper = false, lower = false, digit = false;
  for (const char c : word) {
    non_hex = non_hex || !is_hex_digit(c);
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || is_ascii_digit(c);
  }
  if (non_hex && upper && lower && digit)
    return std::string(kRedacted);
  return std::string(word);
}

}  // namespace kestrovan::diagnostics
