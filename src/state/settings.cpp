#include "state/settings.h"

#include <functional>
#include <span>

#include <fmt/format.h>

#include "state/toml_numbers.h"

namespace kestrovan::state {
namespace {

using toml::Kind;
using toml::Value;

// The key under which a date-time shows when it is read as a table. It never stands in a text:
// '$' cannot begin a bare key.
constexpr std::string_view kDatetimeMarker = "$__toml_private_datetime";

struct Refusal {
  toml::Error error;
};

[[noreturn]] void refuse(std::string message, toml::Span span) {
  toml::Error e;
  e.message = std::move(message);
  e.span = span;
  throw Refusal{std::move(e)};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 1)
    return fmt::format("`{}`", names[0]);
  if (names.size() == 2)
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i)
      out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

toml::Integer integer_of(const Value& v) {
  auto i = toml::to_integer(v);
  if (!i)
    refuse("integer number overflowed", v.span);
  return *i;
}

double double_of(const Value& v) {
  auto d = toml::to_double(v);
  if (!d)
    refuse("floating-point number overflowed", v.span);
  return *d;
}

std::string describe_integer(const toml::Integer& i) {
  switch (i.width) {
    case toml::Integer::Width::I128:
      return fmt::format("integer `{}` as i128", i.decimal());
    case toml::Integer::Width::U128:
      return fmt::format("integer `{}` as u128", i.decimal());
    default:
      return fmt::format("integer `{}`", i.decimal());
  }
}

// The description of an unexpected value in "invalid type: {}, expected {}".
std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::String:
      return "string " + toml::quoted(v.text);
    case Kind::Integer:
      return describe_integer(integer_of(v));
    case Kind::Float:
      return fmt::format("floating point `{}`", toml::float_display(double_of(v)));
    case Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Kind::Array:
      return "sequence";
    case Kind::Table:
    case Kind::Datetime:
      return "map";
  }
  return "map";
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  refuse(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.span);
}

uint64_t read_count(const Value& v, std::string_view name) {
  if (v.kind != Kind::Integer)
    invalid_type(v, name);
  toml::Integer i = integer_of(v);
  if (i.negative)
    refuse(fmt::format("invalid value: {}, expected {}", describe_integer(i), name), v.span);
  if (i.width != toml::Integer::Width::I64 && i.width != toml::Integer::Width::U64)
    invalid_type(v, name);
  return static_cast<uint64_t>(i.magnitude);
}

bool read_flag(const Value& v) {
  if (v.kind != Kind::Boolean)
    invalid_type(v, "a boolean");
  return v.boolean;
}

std::string read_text(const Value& v) {
  if (v.kind != Kind::String)
    invalid_type(v, "a string");
  return v.text;
}

template <class T, class F>
std::vector<T> read_sequence(const Value& v, F&& read_element) {
  if (v.kind != Kind::Array)
    invalid_type(v, "a sequence");
  std::vector<T> out;
  for (const Value& element : v.elements)
    out.push_back(read_element(element));
  return out;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "float";
    case Kind::Boolean:
      return "boolean";
    case Kind::Datetime:
      return "datetime";
    case Kind::Array:
      return "array";
    case Kind::Table:
      return "table";
  }
  return "table";
}

// An enumeration: a string naming a variant, or a table with one key naming it whose value is an
// empty array or table.
template <class E>
E read_enum(const Value& v, std::span<const std::string_view> names) {
  auto variant = [&](const std::string& name, toml::Span span) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name)
        return static_cast<E>(i);
    }
    refuse(fmt::format("unknown variant `{}`, expected {}", name, expected_list(names)), span);
  };
  if (v.kind == Kind::String)
    return variant(v.text, v.span);
  if (v.kind != Kind::Table)
    refuse("wanted string or table", v.span);
  if (v.entries.empty())
    refuse("wanted exactly 1 element, found 0 elements", v.span);
  if (v.entries.size() > 1)
    refuse("wanted exactly 1 element, more than 1 element", v.span);
  const toml::Entry& entry = v.entries.front();
  E out = variant(entry.key, entry.key_span);
  const Value& inner = entry.value;
  if (inner.kind == Kind::Array) {
    if (!inner.elements.empty())
      refuse("expected empty array", inner.span);
  } else if (inner.kind == Kind::Table) {
    if (!inner.entries.empty())
      refuse("expected empty table", inner.span);
  } else {
    refuse(fmt::format("expected table, found {}", kind_name(inner.kind)), inner.span);
  }
  return out;
}

struct Field {
  std::string_view key;
  std::function<void(const Value&)> read;
};

// Runs `read`; a refusal leaving it gets `key` put in front of its key path.
template <class F>
void within_key(const std::string& key, F&& read) {
  try {
    read();
  } catch (Refusal& r) {
    r.error.keys.insert(r.error.keys.begin(), key);
    throw;
  }
}

// A record: a table of its declared keys, or an array giving them by position.
void read_record(const Value& v, std::string_view name, std::span<const Field> fields) {
  std::vector<std::string_view> keys;
  for (const Field& f : fields)
    keys.push_back(f.key);
  auto unknown = [&](std::string_view key, toml::Span span) {
    refuse(fmt::format("unknown field `{}`, expected {}", key, expected_list(keys)), span);
  };
  switch (v.kind) {
    case Kind::Table:
      for (const toml::Entry& entry : v.entries) {
        const Field* field = nullptr;
        for (const Field& f : fields) {
          if (f.key == entry.key)
            field = &f;
        }
        if (!field)
          unknown(entry.key, entry.key_span);
        within_key(entry.key, [&] { field->read(entry.value); });
      }
      return;
    case Kind::Array:
      for (size_t i = 0; i < v.elements.size() && i < fields.size(); ++i)
        fields[i].read(v.elements[i]);
      return;
    case Kind::Datetime:
      unknown(kDatetimeMarker, v.span);
      return;
    default:
      invalid_type(v, name);
  }
}

constexpr std::string_view kCloseNames[] = {"never", "launched", "always"};
constexpr std::string_view kResizeNames[] = {"auto", "never"};

AppSpec read_app_spec(const Value& v) {
  AppSpec app;
  const Field fields[] = {
      {"name", [&](const Value& x) { app.name = read_text(x); }},
      {"command", [&](const Value& x) { app.command = read_text(x); }},
      {"args", [&](const Value& x) { app.args = read_sequence<std::string>(x, read_text); }},
      {"working_dir", [&](const Value& x) { app.working_dir = read_text(x); }},
      {"match_exe", [&](const Value& x) { app.match_exe = read_text(x); }},
      {"match_title", [&](const Value& x) { app.match_title = read_text(x); }},
      {"launch_timeout_secs",
       [&](const Value& x) { app.launch_timeout_secs = read_count(x, "u64"); }},
      {"resize", [&](const Value& x) { app.resize = read_enum<ResizeRule>(x, kResizeNames); }},
  };
  read_record(v, "struct AppSpec", fields);
  return app;
}

AppsSettings read_apps(const Value& v) {
  AppsSettings apps;
  const Field fields[] = {
      {"close_on_disconnect",
       [&](const Value& x) {
         apps.close_on_disconnect = read_enum<CloseOnDisconnect>(x, kCloseNames);
       }},
      {"close_grace_secs", [&](const Value& x) { apps.close_grace_secs = read_count(x, "u64"); }},
      {"reconnect_wait_secs",
       [&](const Value& x) { apps.reconnect_wait_secs = read_count(x, "u64"); }},
      {"launch_timeout_secs",
       [&](const Value& x) { apps.launch_timeout_secs = read_count(x, "u64"); }},
      {"list", [&](const Value& x) { apps.list = read_sequence<AppSpec>(x, read_app_spec); }},
  };
  read_record(v, "struct AppsSettings", fields);
  return apps;
}

ClipboardSettings read_clipboard(const Value& v) {
  ClipboardSettings clipboard;
  const Field fields[] = {
      {"enabled", [&](const Value& x) { clipboard.enabled = read_flag(x); }},
      {"max_bytes", [&](const Value& x) { clipboard.max_bytes = read_count(x, "usize"); }},
  };
  read_record(v, "struct ClipboardSettings", fields);
  return clipboard;
}

}  // namespace

std::string_view close_on_disconnect_name(CloseOnDisconnect value) {
  return kCloseNames[static_cast<size_t>(value)];
}

Result<Settings, toml::Error> de_settings_toml(const toml::Value& root) {
  try {
    Settings settings;
    const Field fields[] = {
        {"apps", [&](const Value& x) { settings.apps = read_apps(x); }},
        {"clipboard", [&](const Value& x) { settings.clipboard = read_clipboard(x); }},
    };
    read_record(root, "struct Settings", fields);
    return settings;
  } catch (Refusal& r) {
    return Err<toml::Error>{std::move(r.error)};
  }
}

}  // namespace kestrovan::state
