// The file forms of the desktop: windows.json, monitors.json and the monitor specs of
// `kestrovan-sim monitor set`. A member of the wrong shape refuses the whole file with a text
// that names it.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/sim/desktop_state.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

// A member of the wrong shape; caught at the file's edge and turned into a SysError.
struct BadMember {
  std::string text;
};

[[noreturn]] void bad(std::string text) {
  throw BadMember{std::move(text)};
}

int64_t integer_of(const json& v, const char* name, int64_t lo, int64_t hi) {
  if (!v.is_number_integer())
    bad(fmt::format("\"{}\" must be an integer", name));
  const int64_t x = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)
                        ? INT64_MAX
                        : v.get<int64_t>();
  if (x < lo || x > hi)
    bad(fmt::format("\"{}\" is out of range", name));
  return x;
}

// A 32-bit flag word as a number or "0x..." text.
uint32_t flags_of(const json& v, const char* name) {
  if (v.is_string()) {
    const auto h = parse_handle(v);
    if (!h || *h > 0xffffffffULL)
      bad(fmt::format("\"{}\" must be a 32-bit number", name));
    return static_cast<uint32_t>(*h);
  }
  return static_cast<uint32_t>(integer_of(v, name, 0, 0xffffffffLL));
}

bool bool_of(const json& v, const char* name) {
  if (!v.is_boolean())
    bad(fmt::format("\"{}\" must be true or false", name));
  return v.get<bool>();
}

std::string string_of(const json& v, const char* name) {
  if (!v.is_string())
    bad(fmt::format("\"{}\" must be a text", name));
  return v.get<std::string>();
}

Rect rect_of(const json& v, const char* name) {
  auto r = parse_rect(v);
  if (!r)
    bad(fmt::format("\"{}\" must be [left, top, right, bottom]", name));
  return *r;
}

WindowId handle_of(const json& v, const char* name) {
  if (v.is_null())
    return 0;
  auto h = parse_handle(v);
  if (!h)
    bad(fmt::format("\"{}\" must be a handle (\"0x...\") or null", name));
  return *h;
}

Guid guid_of(const json& v, const char* name) {
  std::optional<Guid> g;
  if (v.is_string())
    g = Guid::parse(v.get<std::string>());
  if (!g)
    bad(fmt::format("\"{}\" must be a GUID, \"{{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}}\"", name));
  return *g;
}

// "virtual_desktops":{"ids":[GUID...],"current":GUID}: one or more desktops, each once, the
// current one among them.
void virtual_desktops_of(const json& v, DesktopState& state) {
  if (!v.is_object() || !v.contains("ids") || !v["ids"].is_array() || v["ids"].empty())
    bad("\"virtual_desktops\" must be {\"ids\":[GUID...],\"current\":GUID}");
  state.virtual_desktops.clear();
  for (const json& id : v["ids"]) {
    const Guid g = guid_of(id, "ids");
    if (std::find(state.virtual_desktops.begin(), state.virtual_desktops.end(), g) !=
        state.virtual_desktops.end())
      bad(fmt::format("virtual desktop {} is listed twice", g.text()));
    state.virtual_desktops.push_back(g);
  }
  state.current_desktop =
      v.contains("current") ? guid_of(v["current"], "current") : state.virtual_desktops.front();
  if (std::find(state.virtual_desktops.begin(), state.virtual_desktops.end(),
                state.current_desktop) == state.virtual_desktops.end())
    bad("the current virtual desktop is not among \"ids\"");
}

Placement placement_of(const json& v) {
  const std::string s = string_of(v, "placement");
  if (s == "normal")
    return Placement::Normal;
  if (s == "minimized")
    return Placement::Minimized;
  if (s == "maximized")
    return Placement::Maximized;
  bad("\"placement\" must be \"normal\", \"minimized\" or \"maximized\"");
}

uint32_t rgb_of(const json& v) {
  const std::string s = string_of(v, "rgb");
  if (s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    bad("\"rgb\" must be six hex digits, \"RRGGBB\"");
  return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}

SimContent content_of(const json& v) {
  if (!v.is_object())
    bad("\"content\" must be an object or null");
  SimContent c;
  const std::string kind = v.contains("kind") ? string_of(v["kind"], "kind") : "pattern";
  if (kind == "pattern")
    c.kind = ContentKind::Pattern;
  else if (kind == "still")
    c.kind = ContentKind::Still;
  else if (kind == "solid")
    c.kind = ContentKind::Solid;
  else if (kind == "image")
    c.kind = ContentKind::Image;
  else if (kind == "blank")
    c.kind = ContentKind::Blank;
  else
    bad("\"kind\" must be \"pattern\", \"still\", \"solid\", \"image\" or \"blank\"");
  for (const auto& [key, value] : v.items()) {
    if (key == "kind") {
    } else if (key == "fps") {
      if (!value.is_number() || !(value.get<double>() > 0) || value.get<double>() > 1000)
        bad("\"fps\" must be a number above 0 and at most 1000");
      c.fps = value.get<double>();
    } else if (key == "rgb") {
      c.rgb = rgb_of(value);
    } else if (key == "png") {
      c.png = string_of(value, "png");
    } else if (key == "noise") {
      c.noise = bool_of(value, "noise");
    } else if (key == "paints_after") {
      c.paints_after = static_cast<uint32_t>(integer_of(value, "paints_after", 0, 1'000'000));
    } else {
      bad(fmt::format("unknown content member \"{}\"", key));
    }
  }
  if (c.kind == ContentKind::Solid && !v.contains("rgb"))
    bad("solid content needs \"rgb\"");
  if (c.kind == ContentKind::Image && c.png.empty())
    bad("image content needs \"png\"");
  return c;
}

Border border_of(const json& v) {
  if (!v.is_array() || v.size() != 4)
    bad("\"border\" must be [left, top, right, bottom]");
  Border b;
  int32_t* parts[] = {&b.left, &b.top, &b.right, &b.bottom};
  for (size_t i = 0; i < 4; ++i)
    *parts[i] = static_cast<int32_t>(integer_of(v[i], "border", 0, 1000));
  return b;
}

SimWindow window_of(const json& v, bool strict) {
  if (!v.is_object())
    bad("a window must be an object");
  SimWindow w;
  bool has_normal = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "id")
      w.id = handle_of(value, "id");
    else if (key == "pid")
      w.pid = static_cast<uint32_t>(integer_of(value, "pid", 0, 0xffffffffLL));
    else if (key == "start")
      w.start = static_cast<uint64_t>(integer_of(value, "start", 0, INT64_MAX));
    else if (key == "thread")
      w.thread = static_cast<uint32_t>(integer_of(value, "thread", 0, 0xffffffffLL));
    else if (key == "class")
      w.cls = string_of(value, "class");
    else if (key == "title")
      w.title = string_of(value, "title");
    else if (key == "style")
      w.style = flags_of(value, "style");
    else if (key == "ex_style")
      w.ex_style = flags_of(value, "ex_style");
    else if (key == "owner")
      w.owner = handle_of(value, "owner");
    else if (key == "parent")
      w.parent = handle_of(value, "parent");
    else if (key == "frame")
      w.frame = rect_of(value, "frame");
    else if (key == "border")
      w.border = border_of(value);
    else if (key == "placement")
      w.placement = placement_of(value);
    else if (key == "normal")
      w.normal = rect_of(value, "normal"), has_normal = true;
    else if (key == "visible")
      w.visible = bool_of(value, "visible");
    else if (key == "enabled")
      w.enabled = bool_of(value, "enabled");
    else if (key == "cloak")
      w.cloak = static_cast<uint32_t>(integer_of(value, "cloak", 0, 0xffffffffLL));
    else if (key == "alpha")
      w.alpha = value.is_null()
                    ? std::nullopt
                    : std::optional(static_cast<uint8_t>(integer_of(value, "alpha", 0, 255)));
    else if (key == "exclude_capture")
      w.exclude_capture = bool_of(value, "exclude_capture");
    else if (key == "topmost")
      w.topmost = bool_of(value, "topmost");
    else if (key == "content")
      w.content = value.is_null() ? std::nullopt : std::optional(content_of(value));
    else if (key == "cursor")
      w.cursor = string_of(value, "cursor");
    else if (key == "opened_ms")
      w.opened_ms = integer_of(value, "opened_ms", INT64_MIN, INT64_MAX);
    else if (key == "repaints")
      w.repaints = static_cast<uint32_t>(integer_of(value, "repaints", 0, 0xffffffffLL));
    else if (key == "behaviour")
      w.behaviour = value;
    else if (key == "received") {
      // kept in received.log now
    }
    else if (key == "desktop")
      w.desktop = value.is_null() ? std::nullopt : std::optional(guid_of(value, "desktop"));
    else if (strict)
      bad(fmt::format("unknown window member \"{}\"", key));
    else
      w.extra[key] = value;
  }
  if (!has_normal && w.placement == Placement::Normal)
    w.normal = w.frame;
  if (w.thread == 0)
    w.thread = w.pid;
  return w;
}

CursorBitmap bitmap_of(const json& v, const char* name) {
  if (!v.is_object())
    bad(fmt::format("\"{}\" must be an object", name));
  CursorBitmap b;
  b.width = static_cast<uint32_t>(integer_of(v.value("width", json()), "width", 0, 4096));
  b.height = static_cast<uint32_t>(integer_of(v.value("height", json()), "height", 0, 8192));
  const std::string hex = string_of(v.value("hex", json("")), "hex");
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    bad("\"hex\" must be pairs of hex digits");
  for (size_t i = 0; i < hex.size(); i += 2)
    b.bits.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

json bitmap_json(const CursorBitmap& b) {
  std::string hex;
  hex.reserve(b.bits.size() * 2);
  for (uint8_t byte : b.bits)
    hex += fmt::format("{:02x}", byte);
  return {{"width", b.width}, {"height", b.height}, {"hex", hex}};
}

SimCursor cursor_of(const json& v) {
  if (!v.is_object())
    bad("\"cursor\" must be an object");
  SimCursor c;
  if (v.contains("pos")) {
    const json& p = v["pos"];
    if (!p.is_array() || p.size() != 2)
      bad("\"pos\" must be [x, y]");
    c.x = static_cast<int32_t>(integer_of(p[0], "pos", INT32_MIN, INT32_MAX));
    c.y = static_cast<int32_t>(integer_of(p[1], "pos", INT32_MIN, INT32_MAX));
  }
  if (v.contains("showing"))
    c.showing = bool_of(v["showing"], "showing");
  if (v.contains("shape") && !v["shape"].is_null())
    c.shape = string_of(v["shape"], "shape");
  for (const json& s : v.value("shapes", json::array())) {
    SimCursorShape shape;
    shape.handle = handle_of(s.value("handle", json()), "handle");
    if (s.contains("hotspot")) {
      const json& h = s["hotspot"];
      if (!h.is_array() || h.size() != 2)
        bad("\"hotspot\" must be [x, y]");
      shape.hotspot_x = static_cast<uint32_t>(integer_of(h[0], "hotspot", 0, 4096));
      shape.hotspot_y = static_cast<uint32_t>(integer_of(h[1], "hotspot", 0, 4096));
    }
    if (s.contains("mask") && !s["mask"].is_null())
      shape.mask = bitmap_of(s["mask"], "mask");
    if (s.contains("colour") && !s["colour"].is_null())
      shape.colour = bitmap_of(s["colour"], "colour");
    c.shapes.push_back(std::move(shape));
  }
  return c;
}

template <class F>
auto guarded(F&& f) -> Outcome<decltype(f())> {
  try {
    return f();
  } catch (const BadMember& e) {
    return sys_error(win::kInvalidData, e.text);
  } catch (const json::exception& e) {
    return sys_error(win::kInvalidData, e.what());
  }
}

}  // namespace

Outcome<MonitorLayout> monitor_layout_from_specs(const json& specs) {
  return guarded([&] {
    if (!specs.is_array() || specs.empty())
      bad("monitors must be a list of one or more "
          "{\"rect\":[l,t,r,b],\"scale\":100,\"rotation\":0}");
    MonitorLayout layout;
    layout.adapters.push_back(SimAdapter{});
    for (size_t i = 0; i < specs.size(); ++i) {
      const json& s = specs[i];
      if (!s.is_object())
        bad("a monitor must be an object");
      SimMonitor m;
      for (const auto& [key, value] : s.items()) {
        if (key == "rect")
          m.monitor.rect = rect_of(value, "rect");
        else if (key == "scale")
          m.scale = static_cast<uint32_t>(integer_of(value, "scale", 100, 500));
        else if (key == "rotation")
          m.monitor.rotation = static_cast<uint8_t>(integer_of(value, "rotation", 0, 3));
        else
          bad(fmt::format("unknown monitor member \"{}\"", key));
      }
      if (!s.contains("rect"))
        bad("a monitor needs \"rect\"");
      if (m.monitor.rect.width() < kTaskbarHeight || m.monitor.rect.height() <= kTaskbarHeight)
        bad("a monitor must be at least 48 x 49 pixels");
      m.monitor.id = kFirstMonitorHandle + i;
      m.monitor.primary = i == 0;
      m.monitor.dpi = 96 * m.scale / 100;
      m.monitor.output = static_cast<uint32_t>(i);
      m.monitor.work = m.monitor.rect;
      if (m.monitor.primary)
        m.monitor.work.bottom -= kTaskbarHeight;
      layout.monitors.push_back(m);
    }
    for (size_t i = 0; i < layout.monitors.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        const Rect& a = layout.monitors[i].monitor.rect;
        const Rect& b = layout.monitors[j].monitor.rect;
        if (std::max(a.left, b.left) < std::min(a.right, b.right) &&
            std::max(a.top, b.top) < std::min(a.bottom, b.bottom))
          bad(fmt::format("monitors {} and {} overlap", j + 1, i + 1));
      }
    }
    return layout;
  });
}

Outcome<SimContent> content_from_json(const json& value) {
  return guarded([&] { return content_of(value); });
}

Outcome<SimWindow> window_from_json(const json& value, bool strict) {
  return guarded([&] { return window_of(value, strict); });
}

Outcome<DesktopState> desktop_from_json(const json& value) {
  return guarded([&] {
    if (!value.is_object())
      bad("windows.json must hold an object");
    DesktopState state;
    state.windows.clear();
    std::set<WindowId> ids;
    for (const auto& [key, v] : value.items()) {
      if (key == "windows") {
        if (!v.is_array())
          bad("\"windows\" must be a list");
        for (size_t i = 0; i < v.size(); ++i) {
          SimWindow w;
          try {
            w = window_of(v[i], false);
          } catch (const BadMember& e) {
            bad(fmt::format("window {}: {}", i + 1, e.text));
          }
          if (w.id == 0 || !ids.insert(w.id).second)
            bad(fmt::format("window {}: \"id\" is missing or used twice", i + 1));
          state.windows.push_back(std::move(w));
        }
      } else if (key == "foreground") {
        state.foreground = handle_of(v, "foreground");
      } else if (key == "cursor") {
        state.cursor = cursor_of(v);
      } else if (key == "next_handle") {
        state.next_handle = handle_of(v, "next_handle");
      } else if (key == "next_cursor") {
        state.next_cursor = handle_of(v, "next_cursor");
      } else if (key == "next_event") {
        state.next_event = static_cast<uint64_t>(integer_of(v, "next_event", 1, INT64_MAX));
      } else if (key == "next_input" || key == "last_input") {
        // kept in input.json now
      } else if (key == "virtual_desktops") {
        virtual_desktops_of(v, state);
      } else if (key == "notification_state") {
        state.notification_state =
            static_cast<uint32_t>(integer_of(v, "notification_state", 0, 0xffffffffLL));
      } else {
        state.extra[key] = v;
      }
    }
    state.settle_derived();
    return state;
  });
}

json to_json(const SimContent& c) {
  static constexpr const char* kKinds[] = {"pattern", "still", "solid", "image", "blank"};
  json j = {{"kind", kKinds[static_cast<int>(c.kind)]}};
  if (c.kind == ContentKind::Pattern)
    j["fps"] = c.fps;
  if (c.kind == ContentKind::Solid)
    j["rgb"] = fmt::format("{:06X}", c.rgb);
  if (c.kind == ContentKind::Image)
    j["png"] = c.png;
  if (c.paints_after != 0)
    j["paints_after"] = c.paints_after;
  if (c.noise)
    j["noise"] = true;
  return j;
}

json to_json(const SimWindow& w) {
  json j = w.extra;
  j["id"] = handle_text(w.id);
  j["pid"] = w.pid;
  j["start"] = w.start;
  j["thread"] = w.thread;
  j["class"] = w.cls;
  j["title"] = w.title;
  j["style"] = fmt::format("0x{:x}", w.style);
  j["ex_style"] = fmt::format("0x{:x}", w.ex_style);
  j["owner"] = w.owner ? json(handle_text(w.owner)) : json(nullptr);
  j["parent"] = w.parent ? json(handle_text(w.parent)) : json(nullptr);
  j["frame"] = rect_json(w.frame);
  j["border"] = {w.border.left, w.border.top, w.border.right, w.border.bottom};
  j["placement"] = placement_name(w.placement);
  j["normal"] = rect_json(w.normal);
  j["visible"] = w.visible;
  j["enabled"] = w.enabled;
  j["cloak"] = w.cloak;
  j["alpha"] = w.alpha ? json(*w.alpha) : json(nullptr);
  j["exclude_capture"] = w.exclude_capture;
  j["topmost"] = w.topmost;
  j["content"] = w.content ? to_json(*w.content) : json(nullptr);
  j["cursor"] = w.cursor;
  j["opened_ms"] = w.opened_ms;
  j["repaints"] = w.repaints;
  j["behaviour"] = w.behaviour;
  j["desktop"] = w.desktop ? json(w.desktop->text()) : json(nullptr);
  return j;
}

json to_json(const DesktopState& s) {
  json j = s.extra;
  json windows = json::array();
  for (const auto& w : s.windows)
    windows.push_back(to_json(w));
  j["windows"] = std::move(windows);
  j["foreground"] = s.foreground ? json(handle_text(s.foreground)) : json(nullptr);
  json shapes = json::array();
  for (const auto& shape : s.cursor.shapes) {
    shapes.push_back({{"handle", handle_text(shape.handle)},
                      {"hotspot", {shape.hotspot_x, shape.hotspot_y}},
                      {"mask", shape.mask ? bitmap_json(*shape.mask) : json(nullptr)},
                      {"colour", shape.colour ? bitmap_json(*shape.colour) : json(nullptr)}});
  }
  j["cursor"] = {{"pos", {s.cursor.x, s.cursor.y}},
                 {"showing", s.cursor.showing},
                 {"shape", s.cursor.shape ? json(*s.cursor.shape) : json(nullptr)},
                 {"shapes", std::move(shapes)}};
  j["next_handle"] = handle_text(s.next_handle);
  j["next_cursor"] = handle_text(s.next_cursor);
  j["next_event"] = s.next_event;
  j["notification_state"] = s.notification_state;
  json ids = json::array();
  for (const Guid& g : s.virtual_desktops)
    ids.push_back(g.text());
  j["virtual_desktops"] = {{"ids", std::move(ids)}, {"current", s.current_desktop.text()}};
  return j;
}

Outcome<MonitorLayout> monitor_layout_from_json(const json& value) {
  return guarded([&] {
    if (!value.is_object())
      bad("monitors.json must hold an object");
    MonitorLayout layout;
    for (const json& a : value.value("adapters", json::array())) {
      SimAdapter adapter;
      if (a.contains("description"))
        adapter.description = string_of(a["description"], "description");
      if (a.contains("vendor"))
        adapter.vendor = flags_of(a["vendor"], "vendor");
      if (a.contains("device"))
        adapter.device = flags_of(a["device"], "device");
      if (a.contains("software"))
        adapter.software = bool_of(a["software"], "software");
      layout.adapters.push_back(adapter);
    }
    for (const json& m : value.value("monitors", json::array())) {
      SimMonitor sm;
      sm.monitor.id = handle_of(m.value("id", json()), "id");
      sm.monitor.rect = rect_of(m.value("rect", json()), "rect");
      sm.monitor.work = m.contains("work") ? rect_of(m["work"], "work") : sm.monitor.rect;
      sm.monitor.primary = m.contains("primary") && bool_of(m["primary"], "primary");
      sm.scale = static_cast<uint32_t>(integer_of(m.value("scale", json(100)), "scale", 100, 500));
      sm.monitor.dpi = 96 * sm.scale / 100;
      sm.monitor.rotation =
          static_cast<uint8_t>(integer_of(m.value("rotation", json(0)), "rotation", 0, 3));
      sm.monitor.adapter =
          static_cast<uint32_t>(integer_of(m.value("adapter", json(0)), "adapter", 0, 64));
      sm.monitor.output =
          static_cast<uint32_t>(integer_of(m.value("output", json(0)), "output", 0, 64));
      layout.monitors.push_back(sm);
    }
    return layout;
  });
}

json to_json(const MonitorLayout& layout) {
  json adapters = json::array();
  for (const auto& a : layout.adapters) {
    adapters.push_back({{"description", a.description},
                        {"vendor", fmt::format("0x{:04x}", a.vendor)},
                        {"device", fmt::format("0x{:04x}", a.device)},
                        {"software", a.software}});
  }
  json monitors = json::array();
  for (const auto& sm : layout.monitors) {
    const Monitor& m = sm.monitor;
    monitors.push_back({{"id", handle_text(m.id)},
                        {"rect", rect_json(m.rect)},
                        {"work", rect_json(m.work)},
                        {"primary", m.primary},
                        {"scale", sm.scale},
                        {"rotation", m.rotation},
                        {"adapter", m.adapter},
                        {"output", m.output}});
  }
  return {{"adapters", std::move(adapters)}, {"monitors", std::move(monitors)}};
}

std::string handle_text(uint64_t handle) {
  return fmt::format("0x{:x}", handle);
}

std::optional<uint64_t> parse_handle(const json& value) {
  if (value.is_number_unsigned())
    return value.get<uint64_t>();
  if (value.is_number_integer())
    return value.get<int64_t>() < 0 ? std::nullopt : std::optional<uint64_t>(value.get<int64_t>());
  if (!value.is_string())
    return std::nullopt;
  const std::string s = value.get<std::string>();
  if (s.size() < 3 || s.size() > 18 || (s[0] != '0') || (s[1] != 'x' && s[1] != 'X') ||
      s.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
    return std::nullopt;
  return std::stoull(s.substr(2), nullptr, 16);
}

std::optional<Rect> parse_rect(const json& value) {
  if (!value.is_array() || value.size() != 4)
    return std::nullopt;
  int32_t parts[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number_integer())
      return std::nullopt;
    const int64_t x = value[i].get<int64_t>();
    if (x < INT32_MIN || x > INT32_MAX)
      return std::nullopt;
    parts[i] = static_cast<int32_t>(x);
  }
  return Rect{parts[0], parts[1], parts[2], parts[3]};
}

json rect_json(const Rect& r) {
  return {r.left, r.top, r.right, r.bottom};
}

std::string_view placement_name(Placement p) {
  switch (p) {
    case Placement::Normal:
      return "normal";
    case Placement::Minimized:
      return "minimized";
    case Placement::Maximized:
      return "maximized";
  }
  return "normal";
}

}  // namespace kestrovan::platform::sim