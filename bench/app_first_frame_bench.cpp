// A session's start as the phone sees it: the built program runs `run` against the hub double on
// a fresh simulated machine, headless Chromium (the phone) answers through the hub double, and
// the times from the session_request's send to the offer at the hub, Chromium's ICE connected,
// its DTLS connected (connectionState "connected"), the "input" channel open and the first frame
// Chromium decoded are taken. A fresh machine, hub double, browser and streamer for every run; 7
// runs each for AV1 and VP9 (each iteration is one run). Prints median, p25-p75 and min-max of
// each step, then where the time to the first frame goes: the phases between the streamer's log
// lines and the phone's events on one time line (the app opening its window, the codec list,
// the window take with the UDP check, the peer connection and the offer, the phone's answer
// and ICE, DTLS, the data channel and streaming's start, and the capture's start to the first
// decoded frame), each with its median and its share of the median first frame, the costliest
// named first. The phone's steps are taken at the page's own time of each event, the first frame
// at the first picture its video element shows (requestVideoFrameCallback). Then the same steps
// of the browser-to-browser anchor (two Chromium pages, see anchor_run) and each step's median
// beside ours. KESTROVAN_BENCH_LOG_DIR keeps each run's streamer log.
//
// Runs inside a network namespace of its own (loopback only), like the browser tests:
//   cmake --build build-ci-gcc --target app_first_frame_bench   (the program and sim tools too)
//   build-ci-gcc/bench/app_first_frame_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/testing/viewer_test_harness.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/state_file.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using hub::testing::ChromiumViewer;
using hub::testing::StreamerUnderTest;
using webrtc::testing::ChromiumPeer;

constexpr int kRuns = 7;
constexpr const char* kSteps[] = {"offer at the hub", "ICE connected", "DTLS connected",
                                  "\"input\" open", "first decoded frame"};

// The UTC time of day of a log line ("2026-12-17T20:15:44.471542Z ...") in milliseconds.
std::optional<double> line_time_ms(std::string_view line) {
  unsigned h = 0, m = 0;
  double sec = 0;
  if (line.size() < 27 ||
      std::sscanf(std::string(line.substr(11, 16)).c_str(), "%2u:%2u:%lf", &h, &m, &sec) != 3)
    return std::nullopt;
  return (h * 3600.0 + m * 60.0 + sec) * 1000.0;
}
// The time of day of the first log line holding `text`.
std::optional<double> logged_at(const std::string& log, std::string_view text) {
  const size_t at = log.find(text);
  if (at == std::string::npos)
    return std::nullopt;
  const size_t begin = log.rfind('\n', at);
  return line_time_ms(std::string_view(log).substr(begin == std::string::npos ? 0 : begin + 1));
}
double now_of_day_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::fmod(std::chrono::duration<double, std::milli>(now).count(), 86'400'000.0);
}

// The phases of a session's start, each between two points of one time line (the time of day of
// a log line of the streamer or of one of the phone's events); the points are named by the
// streamer's log texts, or by the phone's steps above.
struct Phase {
  const char* what;
  const char* from;
  const char* to;
};
constexpr const char* kRequest = "session_request sent";
constexpr Phase kPhases[] = {
    {"the hub's request reaches the session", kRequest, "session starting"},
    {"the simulated app starts and opens its window", "session starting", "window appeared"},
    {"the codec list (the codec decision)", "window appeared", "offering "},
    {"window take, UDP check, peer connection, offer", "offering ", "offer at the hub"},
    {"the phone's answer and ICE", "offer at the hub", "ICE connected"},
    {"DTLS", "ICE connected", "DTLS connected"},
    {"the data channel and streaming's start", "DTLS connected", "connected; streaming"},
    {"capture start -> first decoded frame", "connected; streaming", "first decoded frame"},
};
constexpr const char* kLogPoints[] = {"session starting", "window appeared", "offering ",
                                      "connected; streaming"};

// KESTROVAN_BENCH_APP_OPEN=1: the app is started and its window open before the request (the
// session takes the window it has), in place of a launch by the session.
bool app_already_open() {
  const char* v = std::getenv("KESTROVAN_BENCH_APP_OPEN");
  return v && std::string_view(v) == "1";
}

// Glass to glass: the streamed window (1920x1080, the moving pattern at 30 frames/s) and the
// anchor's canvas paint the frame barcode of their content frame, floor(time since the window
// opened x fps); the phone's page reads it from each picture it shows. A picture's latency is
// when it was shown less when its content frame began: the window's open time (machine
// milliseconds, turned into the time of day of the page's clock) plus frame x 1000 / fps.
constexpr double kGlassFps = 30;
constexpr auto kGlassCollect = 4s;

std::vector<double> glass_latencies(const std::vector<nlohmann::json>& events,
                                    size_t from,
                                    double opened_epoch_ms) {
  std::vector<double> out;
  for (size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.value("event", "") != "barcode" || !e.contains("frame") || !e.contains("shown"))
      continue;
    const double began = opened_epoch_ms + e["frame"].get<double>() * 1000.0 / kGlassFps;
    out.push_back(e["shown"].get<double>() - began);
  }
  return out;
}

// The epoch milliseconds of a machine time (the machine's steady milliseconds on this host).
double machine_ms_to_epoch_ms(int64_t machine_ms) {
  const double epoch_now =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return epoch_now - static_cast<double>(platform::sim::machine_now_ms() - machine_ms);
}

// The open time of the machine's window titled `title`, machine milliseconds.
std::optional<int64_t> window_opened_ms(platform::sim::TestMachine& m, const std::string& title) {
  const auto state = m.desktop_store().state();
  if (!state)
    return std::nullopt;
  for (const auto& w : state->windows)
    if (w.title == title)
      return w.opened_ms;
  return std::nullopt;
}

struct RunTimes {
  std::map<std::string, double> steps;   // from the request's send
  std::map<std::string, double> phases;  // by Phase::what
  // The codec measurement of the program's start, by its log: how long it took, how long its
  // AV1 software keyframe took, and how long before the request it ended (negative: after).
  double measurement_ms = -1;
  double measured_keyframe_ms = -1;
  double measurement_ended_before_ms = 0;
  std::vector<double> glass_ms;  // glass to glass, each picture read (glass runs only)
};

// The number after `label` in the first log line holding `text` ("keyframe 960.7 ms" -> 960.7).
std::optional<double> logged_number(const std::string& log,
                                    std::string_view text,
                                    std::string_view label) {
  const size_t at = log.find(text);
  if (at == std::string::npos)
    return std::nullopt;
  const size_t end = log.find('\n', at);
  const size_t begin = log.rfind('\n', at);
  const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1,
                                      end == std::string::npos ? end : end - begin);
  const size_t found = line.find(label);
  if (found == std::string::npos)
    return std::nullopt;
  return std::strtod(line.c_str() + found + label.size(), nullptr);
}

std::optional<RunTimes> one_run(const std::string& codec, bool glass = false) {
  StreamerUnderTest pc;
  const auto app_copy =
      glass ? pc.add_app("Acme", {0, 0, 1920, 1080}, {{"kind", "pattern"}, {"fps", kGlassFps}})
            : pc.add_app("Acme");
  pc.start({"run", "--codec", codec});
  if (!pc.connect())
    return std::nullopt;
  const uint64_t app = pc.app_id("Acme");
  if (app == 0)
    return std::nullopt;
  std::optional<platform::sim::TestProcess> open_app;
  if (app_already_open()) {
    open_app.emplace(pc.machine().spawn({app_copy.path.string()}));
    const auto until = SteadyClock::now() + 30s;
    while (!window_opened_ms(pc.machine(), "Acme") && SteadyClock::now() < until)
      std::this_thread::sleep_for(10ms);
    if (!window_opened_ms(pc.machine(), "Acme"))
      return std::nullopt;
  }
  ChromiumViewer viewer(pc);
  if (!viewer.ready())
    return std::nullopt;
  viewer.slice = 5ms;
  RunTimes t;
  // The time line: the time of day of each point, in milliseconds.
  std::map<std::string, double> at;
  const auto sent = SteadyClock::now();
  // A step when the bench sees it, or at the time the page gave its event (`at`, milliseconds
  // since the epoch): the bench takes the page's events one at a time, a few ms late each.
  const auto mark = [&](const char* step, const nlohmann::json* event = nullptr) {
    if (t.steps.contains(step))
      return;
    if (event && event->contains("at") && (*event)["at"].is_number()) {
      at[step] = std::fmod((*event)["at"].get<double>(), 86'400'000.0);
      t.steps[step] = at[step] - at[kRequest];
      return;
    }
    t.steps[step] = std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count();
    at[step] = now_of_day_ms();
  };
  // The phone's first event of this kind (with key == value when given).
  const auto first_event = [&](std::string_view event, std::string_view key = {},
                               std::string_view value = {}) -> const nlohmann::json* {
    for (const auto& e : viewer.events)
      if (e.value("event", "") == event &&
          (key.empty() || (e.contains(key) && e[std::string(key)] == value)))
        return &e;
    return nullptr;
  };
  at[kRequest] = now_of_day_ms();
  pc.request_session(app);
  const bool done = viewer.run_until(
      [&] {
        for (const auto& s : pc.signals())
          if (s.value("kind", "") == "offer")
            mark(kSteps[0]);
        if (const auto* e = first_event("iceConnectionState", "state", "connected"))
          mark(kSteps[1], e);
        else if (const auto* c = first_event("iceConnectionState", "state", "completed"))
          mark(kSteps[1], c);
        if (const auto* e = first_event("connectionState", "state", "connected"))
          mark(kSteps[2], e);
        if (const auto* e = first_event("channelOpen", "label", "input"))
          mark(kSteps[3], e);
        // The first picture shown (the page's requestVideoFrameCallback), else the first decoded
        // one in getStats() once DTLS is up (media flows from then).
        if (const auto* e = first_event("videoFrame"))
          mark(kSteps[4], e);
        if (t.steps.contains(kSteps[2]) && !t.steps.contains(kSteps[4])) {
          if (auto video = viewer.inbound_video(2s); video && video->value("framesDecoded", 0) > 0)
            mark(kSteps[4]);
        }
        return t.steps.size() == std::size(kSteps);
      },
      30s);
  if (done && glass) {
    viewer.send({{"cmd", "readBarcodes"}, {"on", true}, {"width", 1920}});
    const size_t from = viewer.events.size();
    const auto until = SteadyClock::now() + kGlassCollect;
    (void)viewer.run_until([&] { return SteadyClock::now() >= until; }, kGlassCollect + 5s);
    viewer.send({{"cmd", "readBarcodes"}, {"on", false}});
    if (const auto opened = window_opened_ms(pc.machine(), "Acme"))
      t.glass_ms = glass_latencies(viewer.events, from, machine_ms_to_epoch_ms(*opened));
  }
  const std::string log = pc.log();
  if (!done) {
    std::string reached;
    for (const auto& [step, ms] : t.steps)
      reached += fmt::format(" {} at {:.0f} ms;", step, ms);
    std::fprintf(stderr, "a %s run stopped short (reached:%s); the streamer's last lines:\n%s\n",
                 codec.c_str(), reached.c_str(), pc.log_tail(30).c_str());
    for (const auto& e : viewer.events)
      std::fprintf(stderr, "  Chromium: %s\n", e.dump().substr(0, 300).c_str());
    return std::nullopt;
  }
  for (const char* text : kLogPoints)
    if (const auto when = logged_at(log, text))
      at[text] = *when;
  // KESTROVAN_BENCH_LOG_DIR keeps each run's streamer log with the phone's steps, by time of day
  // (run the bench with KESTROVAN_LOG=debug to see the steps inside the streamer).
  if (const char* dir = std::getenv("KESTROVAN_BENCH_LOG_DIR")) {
    static int run = 0;
    const auto path = std::filesystem::path(dir) / fmt::format("{}-{}.log", codec, ++run);
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
      for (const auto& [point, ms] : at) {
        const auto whole = static_cast<long long>(ms);
        std::fprintf(f, "phone %02lld:%02lld:%02lld.%03lld %s\n", whole / 3'600'000,
                     whole / 60'000 % 60, whole / 1000 % 60, whole % 1000, point.c_str());
      }
      std::fputs(log.c_str(), f);
      std::fclose(f);
    }
  }
  for (const auto& phase : kPhases)
    if (at.contains(phase.from) && at.contains(phase.to))
      t.phases[phase.what] = at[phase.to] - at[phase.from];
  // The measurement ends with its decision line, which gives the frame time it measured.
  const auto measuring = logged_at(log, "measuring AV1 in software");
  const auto decided = logged_at(log, " ms/frame (");
  if (measuring && decided) {
    t.measurement_ms = *decided - *measuring;
    t.measurement_ended_before_ms = at[kRequest] - *decided;
    if (const auto keyframe = logged_number(log, " ms/frame (", "keyframe "))
      t.measured_keyframe_ms = *keyframe;
  }
  pc.end_session("viewer left");
  (void)viewer.run_until([&] { return pc.logged("session: session ended id="); }, 10s);
  (void)pc.stop();
  return t;
}

// The offer with only `codec_name`'s payload types (and their retransmission types) in its video
// section, so that the answering page sends that codec as the streamer would.
std::string offer_with_only(const std::string& sdp, const std::string& codec_name) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  bool video = false;
  std::set<std::string> keep;
  for (const auto& line : lines) {
    if (line.rfind("m=", 0) == 0)
      video = line.rfind("m=video", 0) == 0;
    if (video && line.rfind("a=rtpmap:", 0) == 0) {
      const auto space = line.find(' ');
      if (line.compare(space + 1, codec_name.size() + 1, codec_name + "/") == 0)
        keep.insert(line.substr(9, space - 9));
    }
  }
  for (const auto& line : lines) {  // the retransmission types of those
    const auto apt = line.find(" apt=");
    if (line.rfind("a=fmtp:", 0) == 0 && apt != std::string::npos &&
        keep.contains(line.substr(apt + 5)))
      keep.insert(line.substr(7, line.find(' ') - 7));
  }
  std::string out;
  video = false;
  for (const auto& line : lines) {
    if (line.rfind("m=", 0) == 0)
      video = line.rfind("m=video", 0) == 0;
    if (video && line.rfind("m=video", 0) == 0) {
      std::istringstream words(line);
      std::string word, m;
      for (int i = 0; i < 3 && words >> word; ++i)
        m += (i ? " " : "") + word;
      while (words >> word)
        if (keep.contains(word))
          m += " " + word;
      out += m + "\r\n";
      continue;
    }
    if (video) {
      bool other = false;
      for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        const std::string_view p(prefix);
        if (line.rfind(p, 0) == 0) {
          const auto end = line.find(' ');
          other = !keep.contains(line.substr(p.size(), end - p.size()));
        }
      }
      if (other)
        continue;
    }
    out += line + "\r\n";
  }
  return out;
}

// The browser-to-browser anchor: a second Chromium page in the PC's seat (the fake camera's
// moving picture as its video and the fake microphone as its sound, as the streamer offers both;
// an "input" data channel; its offer cut to the codec) and the phone's
// page, their signals moved by the bench at once; the same steps timed from the PC page's first
// command, by the pages' own event times.
struct AnchorTimes {
  std::map<std::string, double> steps;
  std::vector<double> glass_ms;  // glass runs only
};

std::optional<AnchorTimes> anchor_run(const std::string& codec, bool glass = false) {
  ChromiumPeer pc(40), phone(40);
  const auto ready = [](ChromiumPeer& p) {
    for (int i = 0; i < 1000; ++i)
      if (auto e = p.next_event(100ms); e && e->value("event", "") == "ready")
        return true;
    return false;
  };
  if (!pc.started() || !phone.started() || !ready(pc) || !ready(phone))
    return std::nullopt;
  std::map<std::string, double> steps;
  const double start = now_of_day_ms();
  const auto mark = [&](const char* step, const nlohmann::json& e) {
    if (steps.contains(step))
      return;
    const double when =
        e.contains("at") ? std::fmod(e["at"].get<double>(), 86'400'000.0) : now_of_day_ms();
    steps[step] = when - start;
  };
  // Glass runs: a 1920x1080 canvas painting the frame barcode, in place of the fake camera.
  std::optional<double> canvas_opened;
  if (glass) {
    pc.send({{"cmd", "barcodeCanvas"}, {"width", 1920}, {"height", 1080}, {"fps", kGlassFps}});
    const auto until = SteadyClock::now() + 30s;
    while (!canvas_opened && SteadyClock::now() < until)
      if (auto e = pc.next_event(10ms); e && e->value("event", "") == "barcodeCanvas")
        canvas_opened = (*e)["opened"].get<double>();
    if (!canvas_opened)
      return std::nullopt;
  } else {
    pc.send({{"cmd", "getUserMedia"}, {"audio", true}, {"video", true}});
  }
  pc.send({{"cmd", "createDataChannel"}, {"label", "input"}});
  pc.send({{"cmd", "createOffer"}});
  const auto until = SteadyClock::now() + 30s;
  while (steps.size() < std::size(kSteps) && SteadyClock::now() < until) {
    if (auto e = pc.next_event(2ms)) {
      const std::string kind = e->value("event", "");
      if (kind == "offer") {
        mark(kSteps[0], nlohmann::json{{"at", now_of_day_ms()}});
        phone.send({{"cmd", "offer"},
                    {"sdp", offer_with_only((*e)["sdp"].get<std::string>(),
                                            codec == "av1" ? "AV1" : "VP9")}});
      } else if (kind == "candidate" && !(*e)["candidate"].is_null()) {
        phone.send({{"cmd", "candidate"}, {"candidate", (*e)["candidate"]}});
      } else if (kind == "error") {
        std::fprintf(stderr, "  the anchor's PC page: %s\n", e->dump().c_str());
      }
    }
    if (auto e = phone.next_event(2ms)) {
      const std::string kind = e->value("event", "");
      const std::string state = e->value("state", "");
      if (kind == "answer")
        pc.send({{"cmd", "answer"}, {"sdp", (*e)["sdp"]}});
      else if (kind == "candidate" && !(*e)["candidate"].is_null())
        pc.send({{"cmd", "candidate"}, {"candidate", (*e)["candidate"]}});
      else if (kind == "iceConnectionState" && (state == "connected" || state == "completed"))
        mark(kSteps[1], *e);
      else if (kind == "connectionState" && state == "connected")
        mark(kSteps[2], *e);
      else if (kind == "channelOpen" && e->value("label", "") == "input")
        mark(kSteps[3], *e);
      else if (kind == "videoFrame")
        mark(kSteps[4], *e);
      else if (kind == "error")
        std::fprintf(stderr, "  the anchor's phone page: %s\n", e->dump().c_str());
    }
  }
  AnchorTimes times;
  if (glass && steps.size() == std::size(kSteps)) {
    phone.send({{"cmd", "readBarcodes"}, {"on", true}, {"width", 1920}});
    std::vector<nlohmann::json> events;
    const auto collect_until = SteadyClock::now() + kGlassCollect;
    while (SteadyClock::now() < collect_until) {
      if (auto e = phone.next_event(5ms))
        events.push_back(std::move(*e));
      (void)pc.next_event(0ms);
    }
    times.glass_ms = glass_latencies(events, 0, *canvas_opened);
  }
  pc.send({{"cmd", "close"}});
  phone.send({{"cmd", "close"}});
  if (steps.size() < std::size(kSteps)) {
    std::string reached;
    for (const auto& [step, ms] : steps)
      reached += fmt::format(" {} at {:.0f} ms;", step, ms);
    std::fprintf(stderr, "an anchor %s run stopped short (reached:%s)\n", codec.c_str(),
                 reached.c_str());
    return std::nullopt;
  }
  times.steps = std::move(steps);
  return times;
}

// The q-quantile of sorted figures, interpolated.
double quantile(const std::vector<double>& v, double q) {
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// "median 12.3 ms, p25-p75 11.0-14.1 ms, min-max 9.8-20.2 ms"
std::string spread(std::vector<double> v) {
  if (v.empty())
    return "no figures";
  std::sort(v.begin(), v.end());
  return fmt::format("median {:6.1f} ms, p25-p75 {:6.1f}-{:6.1f} ms, min-max {:6.1f}-{:6.1f} ms",
                     quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75), v.front(), v.back());
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : quantile(v, 0.5);
}

// Runs this benchmark again inside a new user and network namespace with loopback up; true when
// this process is the one inside.
bool inside_own_namespace(benchmark::State& state, const std::string& name) {
  if (std::getenv("KESTROVAN_TEST_NETNS"))
    return true;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // KESTROVAN_BENCH_CPUS (a processor list such as "0,1"): the run, the streamer and the
  // browsers are held to those processors (taskset).
  std::string pin;
  if (const char* cpus = std::getenv("KESTROVAN_BENCH_CPUS"); cpus && *cpus) {
    const std::string_view list(cpus);
    if (list.find_first_not_of("0123456789,-") != std::string_view::npos) {
      state.SkipWithError("KESTROVAN_BENCH_CPUS is a processor list such as 0,1");
      return false;
    }
    pin = "taskset -c " + std::string(list) + " ";
  }
  const std::string command =
      pin +
      "unshare -rn sh -c 'ip link set lo up && exec env KESTROVAN_TEST_NETNS=1 \"$0\" "
      "--benchmark_filter=\"^$1/\"' '" +
      self + "' '" + name + "'";
  const int status = std::system(command.c_str());
  for (auto _ : state)
    state.SetIterationTime(0.001);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError("the run in its own network namespace failed");
  return false;
}

void first_frame(benchmark::State& state, const std::string& codec, double goal_ratio) {
  const std::string name = std::string("BM_FirstFrame") + (codec == "av1" ? "Av1" : "Vp9");
  if (!webrtc::testing::chromium_peer_available()) {
    state.SkipWithError("chromium or playwright-core missing: run tools/install-test-peers");
    return;
  }
  if (!inside_own_namespace(state, name))
    return;
  std::map<std::string, std::vector<double>> steps, phases;
  std::vector<double> measurement, measured_keyframe, measurement_before;
  for (auto _ : state) {
    const auto times = one_run(codec);
    if (!times) {
      state.SkipWithError("a run did not reach the first decoded frame");
      return;
    }
    for (const auto& [step, ms] : times->steps)
      steps[step].push_back(ms);
    for (const auto& [phase, ms] : times->phases)
      phases[phase].push_back(ms);
    if (times->measurement_ms >= 0) {
      measurement.push_back(times->measurement_ms);
      measurement_before.push_back(times->measurement_ended_before_ms);
    }
    if (times->measured_keyframe_ms >= 0)
      measured_keyframe.push_back(times->measured_keyframe_ms);
    state.SetIterationTime(times->steps.at(kSteps[4]) / 1000.0);
  }
  const char* label = codec == "av1" ? "AV1" : "VP9";
  std::printf("%s, session_request ->\n", label);
  for (const char* step : kSteps)
    std::printf("  %-22s %s\n", step, spread(steps[step]).c_str());
  const double median = median_of(steps[kSteps[4]]);
  // Where the time to the first frame goes, by the streamer's log and the phone's events.
  std::printf("  %s: where the first frame's time goes (share of its median %.1f ms):\n", label,
              median);
  std::vector<std::pair<double, const Phase*>> ranked;
  for (const auto& phase : kPhases)
    ranked.emplace_back(median_of(phases[phase.what]), &phase);
  for (const auto& phase : kPhases)
    std::printf("    %-48s %s, %3.0f%%\n", phase.what, spread(phases[phase.what]).c_str(),
                median > 0 ? 100.0 * median_of(phases[phase.what]) / median : 0.0);
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::printf("  %s: the costliest steps: ", label);
  for (size_t i = 0; i < 3 && i < ranked.size(); ++i)
    std::printf("%s%s (%.1f ms, %.0f%%)", i ? "; " : "", ranked[i].second->what, ranked[i].first,
                median > 0 ? 100.0 * ranked[i].first / median : 0.0);
  std::printf(
      "\n  %s: the streamer's own capture start (\"connected; streaming\" to the first "
      "decoded frame, the first picture's capture, encode, send and decode): %s\n",
      label, spread(phases[kPhases[std::size(kPhases) - 1].what]).c_str());
  // Why the costly phases cost what they do, as far as the streamer's side tells.
  std::printf(
      "  why: the app's window is taken only once it has stayed a candidate for its settle time "
      "(1.5 s for a framed window, so that a splash screen or an updater is not taken), looked "
      "at every 250 ms, after the simulated app's own start; a browser-to-browser session has "
      "no app to start\n");
  std::printf(
      "  why: the phone's answer and ICE are Chromium's (its answer through the hub double, "
      "then the checks); the streamer's \"connected ... ms=\" line gives its side\n");
  if (measured_keyframe.empty()) {
    std::printf(
        "  why: the first frame waits for the encoder's first keyframe (no codec "
        "measurement ran: `--codec vp9` needs none)\n");
  } else {
    std::printf(
        "  why: the first frame waits for the encoder's first keyframe; the codec "
        "measurement's AV1 software keyframe at 1920x1080 took %s\n",
        spread(measured_keyframe).c_str());
    std::printf(
        "  the codec measurement of the program's start: %s; it ended before the request "
        "by %s (negative: it ran into the session)\n",
        spread(measurement).c_str(), spread(measurement_before).c_str());
  }
  state.counters["first_frame_median_ms"] = median;
  // The anchor: two Chromium pages, the same steps, and each step's median beside ours.
  std::map<std::string, std::vector<double>> anchor;
  for (int run = 0; run < kRuns; ++run)
    if (const auto times = anchor_run(codec))
      for (const auto& [step, ms] : times->steps)
        anchor[step].push_back(ms);
  std::printf("  %s: Chromium to Chromium (the anchor; its first step is its offer), %zu runs:\n",
              label, anchor[kSteps[4]].size());
  for (const char* step : kSteps)
    std::printf("    %-22s %s\n", step, spread(anchor[step]).c_str());
  std::printf(
      "  %s: each step's median, ours / the anchor's (ours from the request, with the "
      "app's start; the anchor's from its first command):\n",
      label);
  for (const char* step : kSteps) {
    const double a = median_of(anchor[step]);
    std::printf("    %-22s %8.1f / %8.1f ms = %5.2fx\n", step, median_of(steps[step]), a,
                a > 0 ? median_of(steps[step]) / a : 0.0);
  }
  std::printf(
      "  %s: after \"offer at the hub\": DTLS %.1f ms after ICE (anchor %.1f), first frame "
      "%.1f ms after the offer (anchor %.1f)\n",
      label, median_of(steps[kSteps[2]]) - median_of(steps[kSteps[1]]),
      median_of(anchor[kSteps[2]]) - median_of(anchor[kSteps[1]]),
      median_of(steps[kSteps[4]]) - median_of(steps[kSteps[0]]),
      median_of(anchor[kSteps[4]]) - median_of(anchor[kSteps[0]]));
  if (!anchor[kSteps[4]].empty()) {
    const double ratio = median / median_of(anchor[kSteps[4]]);
    std::printf("  goal: first decoded frame at most %.1fx the anchor's: %.2fx, %s\n", goal_ratio,
                ratio, ratio <= goal_ratio ? "met" : "not met");
    state.counters["anchor_first_frame_median_ms"] = median_of(anchor[kSteps[4]]);
  }
}

// p-quantile of unsorted figures.
double quantile_of(std::vector<double> v, double q) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return quantile(v, q);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

// Glass to glass at 1080p30: the streamer's pictures of the pattern window, then the anchor's
// pictures of its canvas, each read by the phone's page; median and p95 of every picture read.
void glass_to_glass(benchmark::State& state, const std::string& codec) {
  const std::string name = std::string("BM_GlassToGlass") + (codec == "av1" ? "Av1" : "Vp9");
  if (!webrtc::testing::chromium_peer_available()) {
    state.SkipWithError("chromium or playwright-core missing: run tools/install-test-peers");
    return;
  }
  if (!inside_own_namespace(state, name))
    return;
  std::vector<double> ours, anchor;
  for (auto _ : state) {
    const auto times = one_run(codec, /*glass=*/true);
    if (!times || times->glass_ms.empty()) {
      state.SkipWithError("a run did not show a readable picture");
      return;
    }
    ours.insert(ours.end(), times->glass_ms.begin(), times->glass_ms.end());
    state.SetIterationTime(quantile_of(times->glass_ms, 0.5) / 1000.0);
    if (const auto a = anchor_run(codec, /*glass=*/true))
      anchor.insert(anchor.end(), a->glass_ms.begin(), a->glass_ms.end());
  }
  const char* label = codec == "av1" ? "AV1" : "VP9";
  std::printf(
      "%s, glass to glass at 1920x1080, 30 frames/s%s (load average %s: on a shared "
      "machine these figures are only indicative):\n",
      label, app_already_open() ? ", the app open before the request" : "", load_average().c_str());
  std::printf("  ours:   %zu pictures, median %.1f ms, p95 %.1f ms\n", ours.size(),
              quantile_of(ours, 0.5), quantile_of(ours, 0.95));
  std::printf("  anchor: %zu pictures, median %.1f ms, p95 %.1f ms\n", anchor.size(),
              quantile_of(anchor, 0.5), quantile_of(anchor, 0.95));
  state.counters["glass_median_ms"] = quantile_of(ours, 0.5);
  state.counters["glass_p95_ms"] = quantile_of(ours, 0.95);
  if (!anchor.empty()) {
    state.counters["anchor_glass_median_ms"] = quantile_of(anchor, 0.5);
    state.counters["anchor_glass_p95_ms"] = quantile_of(anchor, 0.95);
  }
}

void BM_FirstFrameAv1(benchmark::State& state) {
  first_frame(state, "av1", 1.0);
}
void BM_FirstFrameVp9(benchmark::State& state) {
  first_frame(state, "vp9", 1.2);
}
BENCHMARK(BM_FirstFrameAv1)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameVp9)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kGlassRuns = 3;
void BM_GlassToGlassAv1(benchmark::State& state) {
  glass_to_glass(state, "av1");
}
void BM_GlassToGlassVp9(benchmark::State& state) {
  glass_to_glass(state, "vp9");
}
BENCHMARK(BM_GlassToGlassAv1)
    ->Iterations(kGlassRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassToGlassVp9)
    ->Iterations(kGlassRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrovan
