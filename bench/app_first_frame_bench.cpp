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
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using hub::testing::inbound_video_of;
using hub::testing::StreamerUnderTest;
using webrtc::testing::ChromiumPeer;

constexpr int kRuns = 7;
// The longest a signal waits in the bench on its way between a page and the hub double or the
// other page, for ours and the anchor alike.
constexpr auto kRelaySlice = 2ms;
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
constexpr int kGlassRuns = 3;

// What the phone's page saw while it read barcodes: every picture shown, whether its barcode
// read, and the picture sizes.
struct GlassReads {
  std::vector<double> latencies_ms;  // of each picture whose barcode read
  size_t shown = 0;                  // pictures shown while reading
  std::set<std::string> sizes;       // "WxH" of the pictures shown
  std::set<int64_t> presented;       // the video element's presentedFrames of each
};

// Where the phone's side spends a picture's time, from the video's inbound-rtp entry before and
// after the reads: the jitter buffer's hold per picture it gave out (jitterBufferDelay), the
// decode (totalDecodeTime) and the whole from the first packet to decoded (totalProcessingDelay,
// the hold included), per picture decoded; seconds summed over runs.
struct ReceiverCosts {
  double jitter_s = 0, decode_s = 0, processing_s = 0;
  int64_t emitted = 0, decoded = 0;

  void add(const nlohmann::json& before, const nlohmann::json& after) {
    const auto delta = [&](const char* key) {
      return after.value(key, 0.0) - before.value(key, 0.0);
    };
    jitter_s += delta("jitterBufferDelay");
    emitted += static_cast<int64_t>(delta("jitterBufferEmittedCount"));
    decode_s += delta("totalDecodeTime");
    processing_s += delta("totalProcessingDelay");
    decoded += static_cast<int64_t>(delta("framesDecoded"));
  }
  void add(const ReceiverCosts& o) {
    jitter_s += o.jitter_s;
    emitted += o.emitted;
    decode_s += o.decode_s;
    processing_s += o.processing_s;
    decoded += o.decoded;
  }
  std::string text() const {
    const auto per = [](double s, int64_t n) { return n > 0 ? s * 1000.0 / n : 0.0; };
    return fmt::format(
        "the phone's share per picture: jitter buffer {:.1f} ms, decode {:.1f} ms, first packet to "
        "decoded {:.1f} ms",
        per(jitter_s, emitted), per(decode_s, decoded), per(processing_s, decoded));
  }
};

GlassReads glass_reads(const std::vector<nlohmann::json>& events,
                       size_t from,
                       double opened_epoch_ms) {
  GlassReads out;
  for (size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.value("event", "") != "barcode" || !e.contains("shown") || !e["shown"].is_number())
      continue;
    // A callback may come more than once for one picture: each picture counts once.
    if (e.contains("presented") && e["presented"].is_number()) {
      const auto presented = e["presented"].get<int64_t>();
      if (!out.presented.insert(presented).second)
        continue;
    }
    ++out.shown;
    if (e.contains("width") && e.contains("height"))
      out.sizes.insert(fmt::format("{}x{}", e["width"].dump(), e["height"].dump()));
    if (!e.contains("frame") || !e["frame"].is_number())
      continue;
    const double began = opened_epoch_ms + e["frame"].get<double>() * 1000.0 / kGlassFps;
    out.latencies_ms.push_back(e["shown"].get<double>() - began);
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
  bool measurement_unfinished = false;  // begun, and not decided when the session had ended
  GlassReads glass;                     // glass runs only
  double after_window_opened_ms = -1;   // launched apps: the window's open time to the first frame
  int64_t glass_decoded = -1;           // pictures Chromium decoded while the page read barcodes
  ReceiverCosts receiver;               // glass runs only
  std::string offered;                  // the streamer's "offering ..." line, from "offering"
  // Runs with a start delay: when the request went, from the program's start, and, with a
  // codec measurement, when its decision came (from the program's start; negative: it did not
  // come in time) and what codec-choice.json held afterwards.
  double request_after_start_ms = -1;
  double decision_after_start_ms = -1;
  std::string stored_decision;  // "decision" of codec-choice.json, empty when none was stored
  double stored_median_ms = -1;
  std::string stored_text;  // the whole of codec-choice.json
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

// The rest of the first log line holding `text`, from `text` on.
std::string logged_text(const std::string& log, std::string_view text) {
  const size_t at = log.find(text);
  if (at == std::string::npos)
    return {};
  const size_t end = log.find('\n', at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// KESTROVAN_BENCH_START_AFTER_MS=N: each run's session is requested N ms after the program
// started (Chromium is up before the program starts; a fresh configuration each run, so no codec
// decision is stored). -1 when the option is not given, -2 when it is not a number of
// milliseconds from 0 to 600000.
int64_t start_after_ms() {
  const char* v = std::getenv("KESTROVAN_BENCH_START_AFTER_MS");
  if (!v || !*v)
    return -1;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms < 0 || ms > 600'000)
    return -2;
  return ms;
}

// How long a run with a start delay waits, after its session, for the codec measurement's
// decision (it pauses while a session runs, and on a busy machine its idle priority may leave
// it little).
constexpr auto kDecisionWait = 300s;

// The glass runs' app: a 1920x1080 window of the moving pattern at 30 frames/s with a caption
// and no sizing border, so that it keeps its size. A window that may be resized is fitted to the
// viewer's shape once it has covered the monitor for a second (for the request's phone viewport,
// a 476x1032 window), which cuts the 640-pixel barcode off and changes its scale in the picture.
platform::sim::SimAppCopy add_glass_app(StreamerUnderTest& pc) {
  const nlohmann::json window = {{"class", "AcmeMain"},
                                 {"title", "Acme"},
                                 {"frame", {0, 0, 1920, 1080}},
                                 {"style", "0x14ca0000"},  // overlapped, no sizing border
                                 {"content", {{"kind", "pattern"}, {"fps", kGlassFps}}}};
  auto app =
      pc.machine().sim_app("Program Files/Acme/Acme.exe", {{"steps", {{{"window", window}}}}});
  pc.add_settings("[[apps.list]]\nname = \"Acme\"\ncommand = '" + app.path.string() + "'\n");
  return app;
}

// The width of the machine's window titled `title`, 0 when there is none.
int64_t window_width(platform::sim::TestMachine& m, const std::string& title) {
  const auto state = m.desktop_store().state();
  if (state)
    for (const auto& w : state->windows)
      if (w.title == title)
        return w.frame.width();
  return 0;
}

// `decision`: a codec-choice.json the program finds beside its pairing file (a decision kept on
// this machine before, so the start measures nothing).
std::optional<RunTimes> one_run(const std::string& codec,
                                bool glass = false,
                                int64_t start_after = -1,
                                const std::string& decision = {}) {
  StreamerUnderTest pc;
  const auto app_copy = glass ? add_glass_app(pc) : pc.add_app("Acme");
  const auto decision_file = pc.config_path().parent_path() / "codec-choice.json";
  if (!decision.empty())
    std::ofstream(decision_file) << decision;
  // With a start delay Chromium is started first, so that the delay is the program's alone.
  std::optional<ChromiumViewer> viewer_slot;
  if (start_after >= 0) {
    viewer_slot.emplace(pc);
    if (!viewer_slot->ready())
      return std::nullopt;
  }
  const auto program_started = SteadyClock::now();
  const double program_started_of_day = now_of_day_ms();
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
  if (!viewer_slot) {
    viewer_slot.emplace(pc);
    if (!viewer_slot->ready())
      return std::nullopt;
  }
  ChromiumViewer& viewer = *viewer_slot;
  viewer.slice = kRelaySlice;
  RunTimes t;
  if (start_after >= 0)
    std::this_thread::sleep_until(program_started + std::chrono::milliseconds(start_after));
  // The time line: the time of day of each point, in milliseconds.
  std::map<std::string, double> at;
  const auto sent = SteadyClock::now();
  t.request_after_start_ms =
      std::chrono::duration<double, std::milli>(sent - program_started).count();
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
  // A glass run's viewer is a landscape 1080p screen.
  pc.request_session(app, {{"servers", nlohmann::json::array()}, {"relay_only", false}},
                     glass ? nlohmann::json{{"viewport", {{"width", 1920}, {"height", 1080}}}}
                           : nlohmann::json::object());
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
    // The barcode's scale in a picture is the picture's width over the window's (the streamer
    // may send a smaller picture than the window).
    const int64_t width = window_width(pc.machine(), "Acme");
    // A report asked for while the first picture came may answer late, without the video's
    // entry: the next one has it.
    auto before = viewer.inbound_video(2s);
    for (int tries = 0; tries < 3 && !before; ++tries)
      before = viewer.inbound_video(2s);
    viewer.send({{"cmd", "readBarcodes"}, {"on", true}, {"width", width > 0 ? width : 1920}});
    const size_t from = viewer.events.size();
    const auto until = SteadyClock::now() + kGlassCollect;
    (void)viewer.run_until([&] { return SteadyClock::now() >= until; }, kGlassCollect + 5s);
    viewer.send({{"cmd", "readBarcodes"}, {"on", false}});
    const auto after = viewer.inbound_video(2s);
    if (before && after) {
      t.glass_decoded =
          after->value("framesDecoded", int64_t{0}) - before->value("framesDecoded", int64_t{0});
      t.receiver.add(*before, *after);
    }
    if (const auto opened = window_opened_ms(pc.machine(), "Acme"))
      t.glass = glass_reads(viewer.events, from, machine_ms_to_epoch_ms(*opened));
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
  t.offered = logged_text(log, "offering ");
  for (const char* text : kLogPoints)
    if (const auto when = logged_at(log, text))
      at[text] = *when;
  for (const auto& phase : kPhases)
    if (at.contains(phase.from) && at.contains(phase.to))
      t.phases[phase.what] = at[phase.to] - at[phase.from];
  // A launched app: when its window first appeared on the machine (its open time), to the
  // first decoded frame.
  if (!glass && !app_already_open() && at.contains(kSteps[4]))
    if (const auto opened = window_opened_ms(pc.machine(), "Acme")) {
      at["the window opens"] = std::fmod(machine_ms_to_epoch_ms(*opened), 86'400'000.0);
      t.after_window_opened_ms = at[kSteps[4]] - at["the window opens"];
    }
  pc.end_session("viewer left");
  (void)viewer.run_until([&] { return pc.logged("session: session ended id="); }, 10s);
  // With a start delay and a measurement: it goes on once the session has ended; its decision
  // is logged and kept in codec-choice.json beside the pairing file.
  if (start_after >= 0 && codec != "vp9" && decision.empty()) {
    const auto until = SteadyClock::now() + kDecisionWait;
    while (!pc.logged(" ms/frame (") && !pc.logged("could not be measured") &&
           SteadyClock::now() < until)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(200ms);  // the file is written after the decision's line
    std::ifstream in(decision_file);
    t.stored_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto stored = nlohmann::json::parse(t.stored_text, nullptr, /*allow_exceptions=*/false);
    if (stored.is_object() && stored.contains("decision") && stored["decision"].is_string()) {
      t.stored_decision = stored["decision"].get<std::string>();
      if (stored.contains("measurement") && stored["measurement"].is_object())
        t.stored_median_ms = stored["measurement"].value("median_ms", -1.0);
    }
  }
  const std::string full_log = pc.log();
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
      std::fputs(full_log.c_str(), f);
      std::fclose(f);
    }
  }
  // The measurement ends with its decision line, which gives the frame time it measured.
  const auto measuring = logged_at(full_log, "measuring AV1 in software");
  const auto decided = logged_at(full_log, " ms/frame (");
  t.measurement_unfinished = measuring && !decided;
  if (measuring && decided) {
    t.measurement_ms = *decided - *measuring;
    t.measurement_ended_before_ms = at[kRequest] - *decided;
    if (const auto keyframe = logged_number(full_log, " ms/frame (", "keyframe "))
      t.measured_keyframe_ms = *keyframe;
    if (start_after >= 0)
      t.decision_after_start_ms = *decided - program_started_of_day;
  }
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
  GlassReads glass;  // glass runs only
  ReceiverCosts receiver;
};

// What the anchor's glass canvas paints behind the barcode: one flat colour changing every frame,
// or the simulated desktop's pattern window (its caption band and eight scrolling bars), the
// picture the streamer's encoder gets.
enum class AnchorScene : uint8_t { Flat, AppPattern };

std::optional<AnchorTimes> anchor_run(const std::string& codec,
                                      bool glass = false,
                                      AnchorScene scene = AnchorScene::Flat) {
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
    pc.send({{"cmd", "barcodeCanvas"},
             {"width", 1920},
             {"height", 1080},
             {"fps", kGlassFps},
             {"scene", scene == AnchorScene::AppPattern ? "bars" : "flat"}});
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
    if (auto e = pc.next_event(kRelaySlice)) {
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
    if (auto e = phone.next_event(kRelaySlice)) {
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
    std::vector<nlohmann::json> events;
    // A fresh getStats() of the phone's page; the events meanwhile are kept.
    const auto inbound = [&]() -> std::optional<nlohmann::json> {
      phone.send({{"cmd", "stats"}});
      const auto stats_until = SteadyClock::now() + 2s;
      while (SteadyClock::now() < stats_until) {
        auto e = phone.next_event(5ms);
        if (e && e->value("event", "") == "stats" && e->contains("report"))
          return inbound_video_of((*e)["report"]);
        if (e)
          events.push_back(std::move(*e));
        (void)pc.next_event(0ms);
      }
      return std::nullopt;
    };
    const auto before = inbound();
    const size_t from = events.size();
    phone.send({{"cmd", "readBarcodes"}, {"on", true}, {"width", 1920}});
    const auto collect_until = SteadyClock::now() + kGlassCollect;
    while (SteadyClock::now() < collect_until) {
      if (auto e = phone.next_event(5ms))
        events.push_back(std::move(*e));
      (void)pc.next_event(0ms);
    }
    const auto after = inbound();
    if (before && after)
      times.receiver.add(*before, *after);
    times.glass = glass_reads(events, from, *canvas_opened);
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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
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
  const int64_t start_after = start_after_ms();
  if (start_after == -2) {
    state.SkipWithError("KESTROVAN_BENCH_START_AFTER_MS is a number of milliseconds, 0 to 600000");
    return;
  }
  if (!inside_own_namespace(state, name))
    return;
  std::map<std::string, std::vector<double>> steps, phases;
  std::vector<double> after_window_opened;
  std::vector<double> measurement, measured_keyframe, measurement_before;
  // With a start delay and a codec measurement: after each run, the same run on a fresh machine
  // that finds the decision that run kept, so that nothing is measured (the idle figure); and
  // what each run's measurement did.
  const bool measured_start = start_after >= 0 && codec != "vp9";
  std::vector<double> idle_first, request_after, decision_after, stored_median;
  std::map<std::string, int> offered, stored;
  int undecided = 0, idle_measured = 0, unfinished = 0;
  for (auto _ : state) {
    const auto times = one_run(codec, /*glass=*/false, start_after);
    if (!times) {
      state.SkipWithError("a run did not reach the first decoded frame");
      return;
    }
    if (start_after >= 0) {
      request_after.push_back(times->request_after_start_ms);
      ++offered[times->offered];
    }
    if (measured_start) {
      if (times->decision_after_start_ms >= 0)
        decision_after.push_back(times->decision_after_start_ms);
      else
        ++undecided;
      ++stored[times->stored_decision.empty() ? std::string("nothing") : times->stored_decision];
      if (times->stored_median_ms >= 0)
        stored_median.push_back(times->stored_median_ms);
      if (!times->stored_text.empty()) {
        if (const auto idle = one_run(codec, /*glass=*/false, start_after, times->stored_text)) {
          idle_first.push_back(idle->steps.at(kSteps[4]));
          idle_measured += idle->measurement_ms >= 0;
        }
      }
    }
    for (const auto& [step, ms] : times->steps)
      steps[step].push_back(ms);
    for (const auto& [phase, ms] : times->phases)
      phases[phase].push_back(ms);
    if (times->after_window_opened_ms >= 0)
      after_window_opened.push_back(times->after_window_opened_ms);
    if (times->measurement_ms >= 0) {
      measurement.push_back(times->measurement_ms);
      measurement_before.push_back(times->measurement_ended_before_ms);
    }
    if (times->measured_keyframe_ms >= 0)
      measured_keyframe.push_back(times->measured_keyframe_ms);
    unfinished += times->measurement_unfinished;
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
  if (!after_window_opened.empty()) {
    const double m = median_of(after_window_opened);
    std::printf(
        "\n  %s: the launched app's window first appeared -> first decoded frame: %s (goal: at "
        "most 1750 ms: %s)",
        label, spread(after_window_opened).c_str(), m <= 1750.0 ? "met" : "not met");
  }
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
  if (measured_keyframe.empty() && unfinished > 0) {
    std::printf(
        "  why: the first frame waits for the encoder's first keyframe; the codec measurement "
        "of the program's start had not decided when the session ended in %d of %zu runs (it "
        "ran into the session)\n",
        unfinished, steps[kSteps[4]].size());
  } else if (measured_keyframe.empty()) {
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
  if (start_after >= 0) {
    std::printf(
        "  %s: the session requested %lld ms after the program's start (load average %s), "
        "actually %s after it\n",
        label, static_cast<long long>(start_after), load_average().c_str(),
        spread(request_after).c_str());
    for (const auto& [line, runs] : offered)
      std::printf("    \"%s\": %d run(s)\n", line.c_str(), runs);
  }
  if (measured_start) {
    const double idle = median_of(idle_first);
    std::printf(
        "  %s, no stored decision: first decoded frame %s\n"
        "    the idle figure (the run's kept decision found at the start, the same delay), %zu "
        "runs (%d of them measured anyway): %s\n"
        "    ratio of the medians: %.2fx (goal: at most 1.5x)\n",
        label, spread(steps[kSteps[4]]).c_str(), idle_first.size(), idle_measured,
        spread(idle_first).c_str(), idle > 0 ? median / idle : 0.0);
    std::printf(
        "    the measurement's decision, from the program's start: %s; not come within %lld s "
        "after the session in %d run(s)\n",
        spread(decision_after).c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(kDecisionWait).count()),
        undecided);
    std::printf("    codec-choice.json afterwards:");
    for (const auto& [decision, runs] : stored)
      std::printf(" %s in %d run(s);", decision.c_str(), runs);
    std::printf(" its median_ms %s\n", spread(stored_median).c_str());
    if (idle > 0)
      state.counters["idle_first_frame_median_ms"] = idle;
    std::printf("  (no anchor runs with a start delay)\n");
    return;
  }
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
  std::vector<double> ours;
  // Pictures shown while the page read barcodes, how many of them read, and how many Chromium
  // decoded meanwhile (its getStats), for ours; the picture sizes shown.
  size_t ours_shown = 0;
  int64_t ours_decoded = 0;
  std::set<std::string> ours_sizes;
  ReceiverCosts ours_receiver;
  // The same of each anchor: the flat canvas, then the app's pattern.
  struct AnchorReads {
    std::vector<double> latencies;
    size_t shown = 0;
    std::set<std::string> sizes;
    ReceiverCosts receiver;
  };
  std::array<AnchorReads, 2> anchors;
  constexpr std::array<AnchorScene, 2> kScenes{AnchorScene::Flat, AnchorScene::AppPattern};
  for (auto _ : state) {
    const auto times = one_run(codec, /*glass=*/true);
    if (!times || times->glass.latencies_ms.empty()) {
      if (times)
        std::fprintf(stderr, "a %s glass run read no barcode in %zu pictures shown\n",
                     codec.c_str(), times->glass.shown);
      state.SkipWithError("a run did not show a readable picture");
      return;
    }
    const auto& read = times->glass.latencies_ms;
    ours.insert(ours.end(), read.begin(), read.end());
    ours_shown += times->glass.shown;
    ours_decoded += std::max<int64_t>(times->glass_decoded, 0);
    ours_sizes.insert(times->glass.sizes.begin(), times->glass.sizes.end());
    ours_receiver.add(times->receiver);
    state.SetIterationTime(quantile_of(read, 0.5) / 1000.0);
    for (size_t k = 0; k < kScenes.size(); ++k) {
      if (const auto a = anchor_run(codec, /*glass=*/true, kScenes[k])) {
        auto& reads = anchors[k];
        reads.latencies.insert(reads.latencies.end(), a->glass.latencies_ms.begin(),
                               a->glass.latencies_ms.end());
        reads.shown += a->glass.shown;
        reads.sizes.insert(a->glass.sizes.begin(), a->glass.sizes.end());
        reads.receiver.add(a->receiver);
      }
    }
  }
  const auto joined = [](const std::set<std::string>& sizes) {
    std::string out;
    for (const auto& size : sizes)
      out += (out.empty() ? "" : ", ") + size;
    return out.empty() ? std::string("none") : out;
  };
  const double seconds = std::chrono::duration<double>(kGlassCollect).count() * kGlassRuns;
  const char* label = codec == "av1" ? "AV1" : "VP9";
  std::printf(
      "%s, glass to glass at 1920x1080, 30 frames/s%s (load average %s: on a shared "
      "machine these figures are only indicative):\n",
      label, app_already_open() ? ", the app open before the request" : "", load_average().c_str());
  std::printf(
      "  ours:   %zu pictures read of %zu shown (%.1f a second; %lld decoded), median %.1f ms, "
      "p95 %.1f ms; pictures %s\n",
      ours.size(), ours_shown, static_cast<double>(ours.size()) / seconds,
      static_cast<long long>(ours_decoded), quantile_of(ours, 0.5), quantile_of(ours, 0.95),
      joined(ours_sizes).c_str());
  constexpr std::array<const char*, 2> kNames{"anchor", "anchor, the app's pattern"};
  for (size_t k = 0; k < anchors.size(); ++k) {
    const auto& a = anchors[k];
    std::printf(
        "  %s: %zu pictures read of %zu shown (%.1f a second), median %.1f ms, p95 %.1f ms; "
        "pictures %s\n",
        kNames[k], a.latencies.size(), a.shown, static_cast<double>(a.latencies.size()) / seconds,
        quantile_of(a.latencies, 0.5), quantile_of(a.latencies, 0.95), joined(a.sizes).c_str());
  }
  std::printf("  ours:   %s\n", ours_receiver.text().c_str());
  for (size_t k = 0; k < anchors.size(); ++k)
    std::printf("  %s: %s\n", kNames[k], anchors[k].receiver.text().c_str());
  state.counters["glass_median_ms"] = quantile_of(ours, 0.5);
  state.counters["glass_p95_ms"] = quantile_of(ours, 0.95);
  constexpr std::array<const char*, 2> kCounters{"anchor_glass", "anchor_pattern_glass"};
  for (size_t k = 0; k < anchors.size(); ++k) {
    if (anchors[k].latencies.empty())
      continue;
    state.counters[std::string(kCounters[k]) + "_median_ms"] =
        quantile_of(anchors[k].latencies, 0.5);
    state.counters[std::string(kCounters[k]) + "_p95_ms"] = quantile_of(anchors[k].latencies, 0.95);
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
