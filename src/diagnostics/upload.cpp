#include "diagnostics/upload.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/error.h"
#include "base/log.h"
#include "core/cli.h"
#include "diagnostics/report.h"
#include "hub/http_client.h"
#include "hub/hub_address.h"
#include "hub/pairing_helpers.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "protocol/http_bodies.h"

namespace kestrovan::diagnostics {
namespace {

constexpr char kTarget[] = "kestrovan_streamer";
constexpr uint64_t kDefaultRetrySeconds = 3600;

constexpr std::string_view kConsentEnglish[] = {
    "To help find the problem, this sends this PC's diagnostics to Kestrovan support.",
    "",
    "What is sent:",
    "\u2022 this program's recent log (about 1.5 MB) and its setup log",
    "\u2022 the program and Windows versions, the graphics adapter names",
    "\u2022 this PC's name, its connection settings and policy, the names of its registered apps",
    "",
    "Never sent: the screen, window titles, typed text, the clipboard, passwords and the PC's "
    "key. The Windows user name in paths and anything that looks like a key are masked.",
    "",
    "Sent to {}. Only support opens it, and it is deleted after 30 days. You can see and delete "
    "what was sent under PCs in the web console.",
    "",
    "Send diagnostics now?",
};

constexpr std::string_view kConsentKorean[] = {
    "문제를 찾을 수 있도록 이 PC의 진단 정보를 Kestrovan 지원팀에 보냅니다.",
    "",
    "보내는 것:",
    "\u2022 이 프로그램의 최근 로그(약 1.5 MB)와 설치 기록",
    "\u2022 프로그램과 Windows의 버전, 그래픽 장치 이름",
    "\u2022 이 PC의 이름, 연결 설정과 정책, 등록한 앱의 이름",
    "",
    "보내지 않는 것: 화면, 창 제목, 입력한 글자, 클립보드, 비밀번호와 PC의 키. 경로 속 "
    "Windows 사용자 이름과 키처럼 보이는 값은 가립니다.",
    "",
    "보내는 곳: {}. 지원팀만 열어 보고, 30일 뒤에 지웁니다. 보낸 것은 웹 관리 페이지의 'PC' "
    "탭에서 보고 지울 수 있습니다.",
    "",
    "지금 진단을 보낼까요?",
};

// The host of the server address; the address itself (without user information) when it has
// none or does not read as a URL.
std::string destination_of(const std::optional<state::StreamerConfig>& config) {
  if (!config)
    return "";
  const auto parsed = boost::urls::parse_uri(config->server);
  if (parsed && parsed->has_authority() && !parsed->host().empty())
    return std::string(parsed->host());
  return server_without_user_info(config->server);
}

DiagnosticsFailure failure(DiagnosticsFailure::Kind kind, std::string text = {}) {
  DiagnosticsFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}

uint64_t minutes_of(uint64_t seconds) {
  return std::max<uint64_t>(1, seconds / 60 + (seconds % 60 != 0 ? 1 : 0));
}

platform::Answer show_box(std::string_view text,
                          bool korean,
                          platform::BoxButtons buttons,
                          platform::BoxIcon icon,
                          int default_button) {
  platform::BoxStyle style;
  style.buttons = buttons;
  style.icon = icon;
  style.default_button = default_button;
  style.topmost = true;
  style.set_foreground = true;
  return platform::shell().message_box(0, text, diagnostics_title(korean), style);
}

}  // namespace

std::atomic<bool>& diagnostics_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

std::string DiagnosticsFailure::debug() const {
  switch (kind) {
    case Kind::NotPaired:
      return "NotPaired";
    case Kind::Collect:
      return "Collect(" + quoted_form(text) + ")";
    case Kind::Unreachable:
      return "Unreachable(" + quoted_form(text) + ")";
    case Kind::TooMany:
      return fmt::format("TooMany({})", seconds);
    case Kind::Refused:
      return "Refused";
    case Kind::TooLarge:
      return "TooLarge";
    case Kind::Server:
      return fmt::format("Server({})", status);
  }
  return "NotPaired";
}

std::string_view diagnostics_title(bool korean) {
  return korean ? "Kestrovan \u00b7 진단 보내기" : "Kestrovan \u00b7 Send diagnostics";
}

std::string consent_text(std::string_view destination, bool korean) {
  std::string out;
  bool first = true;
  for (const std::string_view line :
       korean ? std::span(kConsentKorean) : std::span(kConsentEnglish)) {
    if (!first)
      out += '\n';
    first = false;
    const size_t hole = line.find("{}");
    if (hole == std::string_view::npos) {
      out.append(line);
    } else {
      out.append(line.substr(0, hole));
      out.append(destination);
      out.append(line.substr(hole + 2));
    }
  }
  return out;
}

std::string outcome_text(const UploadOutcome& outcome, bool korean) {
  using Kind = DiagnosticsFailure::Kind;
  if (outcome) {
    return korean ? fmt::format(
                        "진단을 보냈습니다. 진단 번호는 D-{}입니다. 지원팀이 물으면 이 번호를 "
                        "알려 주세요.",
                        *outcome)
                  : fmt::format(
                        "Diagnostics sent. Their number is D-{}: give it to support if "
                        "they ask.",
                        *outcome);
  }
  const DiagnosticsFailure& f = outcome.error();
  switch (f.kind) {
    case Kind::NotPaired:
      return korean ? "이 PC는 아직 계정에 연결되지 않아 진단을 보낼 곳이 없습니다."
                    : "This PC is not connected to an account yet, so there is nowhere to send "
                      "diagnostics.";
    case Kind::Collect:
      return korean ? "진단을 모으지 못했습니다: " + f.text
                    : "The diagnostics could not be put together: " + f.text;
    case Kind::Unreachable:
      return korean ? "서버에 닿지 않아 보내지 못했습니다. 인터넷 연결을 확인하고 다시 해 보세요."
                    : "The server could not be reached, so nothing was sent. Check the internet "
                      "connection and try again.";
    case Kind::TooMany:
      return korean
                 ? fmt::format("이미 여러 번 보냈습니다. {}분 뒤에 다시 해 보세요.",
                               minutes_of(f.seconds))
                 : fmt::format("Diagnostics were sent several times already. Try again in {} min.",
                               minutes_of(f.seconds));
    case Kind::Refused:
      return korean ? "서버가 이 PC의 키를 받지 않아 보내지 못했습니다. PC를 다시 페어링해야 할 "
                      "수 있습니다(웹 관리 페이지의 PC)."
                    : "The server did not accept this PC's key, so nothing was sent. The PC may "
                      "have to be paired again (web console, PCs).";
    case Kind::TooLarge:
      return korean ? "진단이 서버가 받는 크기보다 커서 보내지 못했습니다."
                    : "The diagnostics were too large for the server; nothing was sent.";
    case Kind::Server:
      return korean ? fmt::format("서버가 진단을 받지 않았습니다(HTTP {}).", f.status)
                    : fmt::format("The server did not take the diagnostics (HTTP {}).", f.status);
  }
  return {};
}

std::string gzip_report(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("starting the compressor");
  gz_header header{};
  header.time = 0;
  header.os = 255;
  if (deflateSetHeader(&z, &header) != Z_OK) {
    deflateEnd(&z);
    throw Error("setting the gzip header");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (result != Z_STREAM_END)
    throw Error(fmt::format("compressing the report (zlib {})", result));
  out.resize(written);
  return out;
}

uint64_t retry_after_seconds(const std::optional<std::string>& value) {
  if (!value)
    return kDefaultRetrySeconds;
  std::string_view text = *value;
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultRetrySeconds;
  uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size())
    return kDefaultRetrySeconds;
  return seconds;
}

UploadOutcome upload_diagnostics(const state::StreamerConfig& config, const std::string& body) {
  using Kind = DiagnosticsFailure::Kind;
  hub::HttpRequest request;
  try {
    const hub::ServerBase base = hub::ServerBase::parse(config.server);
    request.url = base.join("api/streamers/self/diagnostics") +
                  "?version=" + hub::form_urlencode(core::kProgramVersion);
  } catch (const Error& e) {
    return Err{failure(Kind::Unreachable, e.joined())};
  }
  request.method = "POST";
  request.headers.emplace_back("Authorization", "Bearer " + config.token);
  request.content_type = "application/gzip";
  request.body = body;
  request.time_limit = std::chrono::seconds(60);
  auto sent = hub::http_send(request);
  if (!sent) {
    const hub::HttpFailure& f = sent.error();
    const std::string text = f.certificate
                                 ? std::string(hub::certificate_problem_text(f.certificate))
                                 : f.error.joined();
    return Err{failure(Kind::Unreachable, text)};
  }
  const hub::HttpResponse& answer = *sent;
  if (answer.status >= 200 && answer.status <= 299) {
    const auto receipt = protocol::de_diagnostics_receipt(answer.body);
    if (receipt)
      return receipt->id;
    DiagnosticsFailure f = failure(Kind::Server);
    f.status = static_cast<uint16_t>(answer.status);
    return Err{f};
  }
  if (answer.status == 429) {
    DiagnosticsFailure f = failure(Kind::TooMany);
    f.seconds = retry_after_seconds(answer.retry_after);
    return Err{f};
  }
  if (answer.status == 413)
    return Err{failure(Kind::TooLarge)};
  if (answer.status == 401)
    return Err{failure(Kind::Refused)};
  DiagnosticsFailure f = failure(Kind::Server);
  f.status = static_cast<uint16_t>(answer.status);
  return Err{f};
}

void send_diagnostics(const DiagnosticsContext& context, bool korean) {
  using Kind = DiagnosticsFailure::Kind;
  std::optional<state::StreamerConfig> config;
  try {
    config = state::load_streamer_config(context.pairing_file);
  } catch (const std::exception&) {
    config.reset();
  }
  const auto answer = show_box(consent_text(destination_of(config), korean), korean,
                               platform::BoxButtons::YesNo, platform::BoxIcon::Question, 1);
  if (answer != platform::Answer::Yes) {
    KLOG_INFO(kTarget, "diagnostics: the user said no; nothing collected or sent");
    return;
  }
  UploadOutcome outcome = Err{failure(Kind::NotPaired)};
  if (config) {
    const SystemFacts facts = system_facts();
    const state::ConfigPaths paths{context.pairing_file, context.settings_file};
    uint64_t log_budget = kFirstLogBudget;
    uint64_t setup_budget = kFirstSetupBudget;
    std::optional<std::string> body;
    size_t text_bytes = 0;
    for (;;) {
      std::string text;
      std::string compressed;
      try {
        text = diagnostics_report_text(facts, paths, context.log_file, *config, log_budget,
                                       setup_budget);
        compressed = gzip_report(text);
      } catch (const Error& e) {
        outcome = Err{failure(Kind::Collect, e.joined())};
        break;
      } catch (const std::exception& e) {
        outcome = Err{failure(Kind::Collect, e.what())};
        break;
      }
      if (compressed.size() <= kLargestCompressedBody) {
        text_bytes = text.size();
        body = std::move(compressed);
        break;
      }
      if (log_budget <= kLowestLogBudget) {
        outcome = Err{failure(
            Kind::Collect, fmt::format("{} bytes even with the log cut down", compressed.size()))};
        break;
      }
      log_budget = std::max(log_budget / 2, kLowestLogBudget);
      setup_budget = std::max(setup_budget / 2, kLowestSetupBudget);
    }
    if (body) {
      KLOG_INFO(kTarget, "diagnostics collected, as the user asked; sending", {"bytes", text_bytes},
                {"gzipped", body->size()});
      outcome = upload_diagnostics(*config, *body);
    }
  }
  if (outcome)
    KLOG_INFO(kTarget, "diagnostics sent, as the user asked", {"id", *outcome});
  else
    KLOG_WARN(kTarget, "diagnostics not sent: " + outcome.error().debug());
  show_box(outcome_text(outcome, korean), korean, platform::BoxButtons::Ok,
           outcome ? platform::BoxIcon::Information : platform::BoxIcon::Warning, 0);
}

}  // namespace kestrovan::diagnostics
