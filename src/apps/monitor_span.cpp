#include "apps/monitor_span.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrovan::apps {
namespace {

using platform::Rect;

// Monitors whose edges lie this close count as touching (bezel corrections leave small gaps).
constexpr int64_t kTouchSlack = 8;
// Edges this close count as aligned, and union cells this thin are slivers, not holes.
constexpr int64_t kAlignSlack = 40;

int64_t abs64(int64_t v) {
  return v < 0 ? -v : v;
}

// One axis pair of the adjacency test: a's and b's far edges touch on the main axis, and on the
// cross axis they overlap by at least half the smaller extent and align at one end.
bool touch(int64_t a_lo, int64_t a_hi, int64_t b_lo, int64_t b_hi,  // main axis
           int64_t a_clo, int64_t a_chi, int64_t b_clo, int64_t b_chi) {
  if (abs64(a_hi - b_lo) > kTouchSlack && abs64(b_hi - a_lo) > kTouchSlack)
    return false;
  const int64_t smaller = std::min(a_chi - a_clo, b_chi - b_clo);
  if (smaller < 1)
    return false;
  const int64_t overlap = std::min(a_chi, b_chi) - std::max(a_clo, b_clo);
  if (2 * overlap < smaller)
    return false;
  return abs64(a_clo - b_clo) <= kAlignSlack || abs64(a_chi - b_chi) <= kAlignSlack;
}

Rect bounding_box(std::span<const platform::MonitorRecord> monitors,
                  const std::vector<size_t>& group) {
  Rect box = monitors[group.front()].monitor;
  for (size_t i : group) {
    const Rect& r = monitors[i].monitor;
    box = {std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
           std::max(box.bottom, r.bottom)};
  }
  return box;
}

bool connected(std::span<const platform::MonitorRecord> monitors,
               const std::vector<size_t>& group) {
  std::vector<bool> reached(group.size(), false);
  std::vector<size_t> queue{0};
  reached[0] = true;
  for (size_t q = 0; q < queue.size(); ++q) {
    for (size_t j = 0; j < group.size(); ++j) {
      if (!reached[j] && monitors_adjacent(monitors[group[queue[q]]], monitors[group[j]])) {
        reached[j] = true;
        queue.push_back(j);
      }
    }
  }
  return queue.size() == group.size();
}

// Every cell of the grid the monitors' edges draw, unless it is a sliver of at most 40 pixels
// either way, lies inside one of the monitors.
bool hole_free(std::span<const platform::MonitorRecord> monitors,
               const std::vector<size_t>& group) {
  std::vector<int32_t> xs, ys;
  for (size_t i : group) {
    const Rect& r = monitors[i].monitor;
    xs.insert(xs.end(), {r.left, r.right});
    ys.insert(ys.end(), {r.top, r.bottom});
  }
  for (auto* v : {&xs, &ys}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  for (size_t x = 0; x + 1 < xs.size(); ++x) {
    if (int64_t{xs[x + 1]} - xs[x] <= kAlignSlack)
      continue;
    for (size_t y = 0; y + 1 < ys.size(); ++y) {
      if (int64_t{ys[y + 1]} - ys[y] <= kAlignSlack)
        continue;
      const bool inside = std::any_of(group.begin(), group.end(), [&](size_t i) {
        const Rect& r = monitors[i].monitor;
        return r.left <= xs[x] && r.right >= xs[x + 1] && r.top <= ys[y] && r.bottom >= ys[y + 1];
      });
      if (!inside)
        return false;
    }
  }
  return true;
}

}  // namespace

bool monitors_adjacent(const platform::MonitorRecord& a, const platform::MonitorRecord& b) {
  const Rect& p = a.monitor;
  const Rect& q = b.monitor;
  const bool side_by_side = touch(p.left, p.right, q.left, q.right, p.top, p.bottom, q.top, q.bottom);
  const bool stacked = touch(p.top, p.bottom, q.top, q.bottom, p.left, p.right, q.left, q.right);
  return (side_by_side || stacked) && a.scale_percent == b.scale_percent;
}

Rect monitor_span_layout(std::span<const platform::MonitorRecord> monitors, size_t index) {
  if (monitors.empty())
    return {};
  const size_t s = index < monitors.size() ? index : 0;
  const Rect fallback = monitors[s].work;

  std::vector<size_t> group{s};
  for (size_t next = 0; next < group.size() && group.size() < kMaxSpanMonitors; ++next) {
    for (size_t j = 0; j < monitors.size() && group.size() < kMaxSpanMonitors; ++j) {
      if (std::find(group.begin(), group.end(), j) == group.end() &&
          monitors_adjacent(monitors[group[next]], monitors[j]))
        group.push_back(j);
    }
  }
  if (group.size() == 1)
    return fallback;

  std::vector<size_t> best;
  int64_t best_score = -1;
  const uint32_t masks = uint32_t{1} << (group.size() - 1);
  for (uint32_t mask = 0; mask < masks; ++mask) {
    std::vector<size_t> candidate{s};
    for (size_t j = 0; j + 1 < group.size(); ++j) {
      if (mask & (uint32_t{1} << j))
        candidate.push_back(group[j + 1]);
    }
    if (candidate.size() == 1 || !connected(monitors, candidate) || !hole_free(monitors, candidate))
      continue;
    const Rect box = bounding_box(monitors, candidate);
    const int64_t score = box.width() * box.height();
    if (score > best_score || (score == best_score && candidate.size() > best.size())) {
      best_score = score;
      best = std::move(candidate);
    }
  }
  if (best.empty())
    return fallback;

  // The taskbars and docked bars along the span's outer edges stay uncovered.
  const Rect box = bounding_box(monitors, best);
  Rect area = box;
  for (size_t i : best) {
    const Rect& m = monitors[i].monitor;
    const Rect& w = monitors[i].work;
    if (int64_t{m.left} - box.left <= kAlignSlack)
      area.left = std::max(area.left, w.left);
    if (int64_t{m.top} - box.top <= kAlignSlack)
      area.top = std::max(area.top, w.top);
    if (int64_t{box.right} - m.right <= kAlignSlack)
      area.right = std::min(area.right, w.right);
    if (int64_t{box.bottom} - m.bottom <= kAlignSlack)
      area.bottom = std::min(area.bottom, w.bottom);
  }
  return area.empty() ? fallback : area;
}

}  // namespace kestrovan::apps
