// The PIN, account and removal pages: PIN entry, turning the PIN off, forgetting phones, signing
// out, pairing again, the removal question and its result.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "ui/setup_pages.h"
#include "ui/text_helpers.h"

namespace kestrovan::ui {
namespace {

constexpr Bilingual kPinLabels[] = {{"PIN (6 to 12 digits)", "PIN (숫자 6~12자리)"},
                                    {"PIN again", "PIN 한 번 더"}};
constexpr Bilingual kSetPinHeading{"Set a PIN for this PC", "이 PC의 PIN을 정하세요"};
constexpr Bilingual kSetPinConfirm{"Set PIN", "PIN 정하기"};
constexpr Bilingual kSetPinNote{
    "Phones ask for this PIN before they connect to this PC, so your account password alone is "
    "not enough. Only this PC keeps it; the server never learns it.",
    "폰에서 이 PC에 연결할 때마다 이 PIN을 묻습니다. 계정 비밀번호만으로는 연결할 수 없게 됩니다. "
    "PIN은 이 PC만 알고, 서버도 모릅니다."};
constexpr Bilingual kSetPinInfo{
    "You can change it or turn it off later, at this PC only, from the Kestrovan icon in the "
    "notification area.",
    "나중에 이 PC에서만, 알림 영역의 Kestrovan 아이콘으로 바꾸거나 끌 수 있습니다."};
constexpr Bilingual kChangePinHeading{"Change this PC's PIN", "이 PC의 PIN 바꾸기"};
constexpr Bilingual kChangePinConfirm{"Change", "바꾸기"};
constexpr Bilingual kChangePinNote{
    "Phones connected now are disconnected, and ask for the new PIN next time.",
    "지금 연결된 폰은 끊기고, 다음에 연결할 때 새 PIN을 묻습니다."};

constexpr Bilingual kPinOffHeading{"Turn off this PC's PIN?", "이 PC의 PIN을 끌까요?"};
constexpr Bilingual kPinOffNote{
    "Phones will then connect to this PC with the account password alone: anyone who learns it "
    "can use this PC's apps. Phones connected now are disconnected.",
    "그러면 계정 비밀번호만으로 이 PC에 연결할 수 있어, 비밀번호를 아는 사람은 누구나 이 PC의 앱을 "
    "쓸 수 있습니다. 지금 연결된 폰은 끊깁니다."};
constexpr Bilingual kPinOffConfirm{"Turn off PIN", "PIN 끄기"};

constexpr Bilingual kForgetHeading{"Forget remembered phones?", "기억된 폰을 지울까요?"};
constexpr std::string_view kForgetNoteEnglish =
    "{} {} this PC remembers will be asked for the PIN again next time they connect. A phone "
    "connected now stays connected.";
constexpr std::string_view kForgetNoteKorean =
    "이 PC가 기억하는 폰 {}대가 다음 연결부터 PIN을 다시 묻습니다. 지금 연결된 폰은 끊기지 "
    "않습니다.";
constexpr Bilingual kForgetConfirm{"Forget phones", "폰 지우기"};

constexpr Bilingual kSignOutHeadingOwner{"Sign this PC out of account {}?",
                                         "이 PC를 계정 {}에서 로그아웃할까요?"};
constexpr Bilingual kSignOutHeading{"Sign this PC out of its account?",
                                    "이 PC를 지금 계정에서 로그아웃할까요?"};
constexpr Bilingual kSignOutNoteOwner{
    "This PC is removed from account {}'s list of PCs. That account's phones can no longer "
    "connect to it until it is added again. A phone connected now is disconnected, and the phones "
    "this PC remembers are forgotten. This PC's PIN stays; if someone else will use this PC, set "
    "a new one with \"Change PIN…\" in the tray.\n\nAfter signing out, a new six-digit code "
    "appears: entered under \"Add PC\" in the web console of any account, it adds this PC to that "
    "account.",
    "이 PC가 계정 {}의 PC 목록에서 지워집니다. 다시 추가하기 전까지 그 계정의 폰은 이 PC에 연결할 "
    "수 없습니다. 지금 연결된 폰은 끊기고, 이 PC가 기억하던 폰은 잊힙니다. 이 PC의 PIN은 그대로 "
    "둡니다. 다른 사람이 쓰게 되면 트레이의 \"PIN 바꾸기…\"로 새로 정하세요.\n\n로그아웃하면 새 "
    "연결 코드 여섯 자리가 나옵니다. 어느 계정이든 웹 관리 페이지의 \"PC 추가\"에 그 코드를 넣으면 "
    "이 PC가 그 계정에 추가됩니다."};
constexpr Bilingual kSignOutNote{
    "This PC is removed from its account's list of PCs. That account's phones can no longer "
    "connect to it until it is added again. A phone connected now is disconnected, and the phones "
    "this PC remembers are forgotten. This PC's PIN stays; if someone else will use this PC, set "
    "a new one with \"Change PIN…\" in the tray.\n\nAfter signing out, a new six-digit code "
    "appears: entered under \"Add PC\" in the web console of any account, it adds this PC to that "
    "account.",
    "이 PC가 지금 계정의 PC 목록에서 지워집니다. 다시 추가하기 전까지 그 계정의 폰은 이 PC에 "
    "연결할 수 없습니다. 지금 연결된 폰은 끊기고, 이 PC가 기억하던 폰은 잊힙니다. 이 PC의 PIN은 "
    "그대로 둡니다. 다른 사람이 쓰게 되면 트레이의 \"PIN 바꾸기…\"로 새로 "
    "정하세요.\n\n로그아웃하면 "
    "새 연결 코드 여섯 자리가 나옵니다. 어느 계정이든 웹 관리 페이지의 \"PC 추가\"에 그 코드를 "
    "넣으면 이 PC가 그 계정에 추가됩니다."};
constexpr Bilingual kSignOutConfirm{"Sign out", "로그아웃"};

constexpr Bilingual kSignOutHereHeading{
    "The server could not be reached. Sign out on this PC only?",
    "서버에 닿지 않습니다. 이 PC에서만 로그아웃할까요?"};
constexpr Bilingual kSignOutHereNote{
    "This PC then forgets its account and shows a new code, but the account's list on the web "
    "still has it (shown offline) until it is deleted there: sign in to the web console and delete "
    "it under the PC's settings. Cancel keeps this PC signed in; try again later.",
    "그러면 이 PC는 계정을 잊고 새 코드를 보여 주지만, 웹의 계정 PC 목록에는 거기서 지울 때까지 "
    "(오프라인으로) 남습니다. 웹 관리 페이지에 로그인해 그 PC의 설정에서 지우세요. 취소하면 이 "
    "PC는 "
    "로그인된 채로 있으니 나중에 다시 해 보세요."};
constexpr Bilingual kSignOutHereConfirm{"Sign out on this PC", "이 PC에서만 로그아웃"};

constexpr Bilingual kPairAgainHeading{"Pair this PC again with a new code?",
                                      "새 코드로 이 PC를 다시 연결할까요?"};
constexpr Bilingual kPairAgainNote{
    "The server no longer accepts this PC: it was removed in the web console, or had not "
    "connected for a long time. This PC forgets that pairing and the phones it remembers (its PIN "
    "stays), and shows a new six-digit code: enter it under \"Add PC\" in the web console. If the "
    "old entry is still on the list, choose it under \"In place of one of my PCs\" to keep its "
    "apps "
    "and settings.",
    "서버가 이 PC를 더는 받지 않습니다. 웹 관리 페이지에서 지웠거나 오랫동안 연결하지 않았을 "
    "때입니다. 이 PC는 그 연결과 기억하던 폰을 잊고(PIN은 그대로 둡니다) 새 연결 코드 여섯 자리를 "
    "보여 줍니다. 웹 관리 페이지의 \"PC 추가\"에 넣으세요. 예전 항목이 목록에 남아 있으면 \"내 PC "
    "하나를 대신해서\"로 고르면 앱과 설정이 이어집니다."};
constexpr Bilingual kPairAgainConfirm{"Pair again", "다시 연결"};

constexpr Bilingual kRemoveHeading{"Remove Kestrovan from this PC?",
                                   "Kestrovan을 이 PC에서 지울까요?"};
constexpr Bilingual kRemoveNote{
    "This PC's connection is removed too, and it leaves the PC list in the web console. To use it "
    "again, install it again and enter a new pairing code.",
    "이 PC의 연결 정보도 함께 지워지고, 웹 관리 페이지의 PC 목록에서도 빠집니다. 다시 쓰려면 새로 "
    "설치하고 연결 코드를 넣어야 합니다."};
constexpr Bilingual kRemoveConfirm{"Remove", "지우기"};

constexpr Bilingual kRemoved{"Kestrovan was removed.", "Kestrovan을 지웠습니다."};
constexpr Bilingual kNotRemoved{"Kestrovan was not removed", "Kestrovan을 지우지 않았습니다"};
constexpr Bilingual kRemovedExcept{"Kestrovan was removed, except",
                                   "Kestrovan을 지웠지만 남은 것이 있습니다"};
constexpr Bilingual kCloseButton{"Close", "닫기"};

constexpr Bilingual kLeftovers[] = {
    {"The logon task that started it with the highest privileges (Task Scheduler, \"Kestrovan\") "
     "stays: removing it needs an administrator.",
     "최고 권한으로 켜던 로그온 작업(작업 스케줄러의 \"Kestrovan\")이 남았습니다. 지우려면 관리자 "
     "권한이 필요합니다."},
    {"Its firewall rule (\"Kestrovan direct access\") stays: removing it needs an administrator.",
     "방화벽 규칙(\"Kestrovan direct access\")이 남았습니다. 지우려면 관리자 권한이 필요합니다."},
    {"The folder the highest-privilege logon task kept its settings in (ProgramData\\Kestrovan) "
     "stays: removing it needs an administrator.",
     "최고 권한 로그온 작업이 설정을 두던 폴더(ProgramData\\Kestrovan)가 남았습니다. 지우려면 "
     "관리자 권한이 필요합니다."},
    {"The program for the whole PC (Program Files\\Kestrovan) stays: removing it needs an "
     "administrator. Remove it again in Settings → Apps and allow it.",
     "PC 전체에 설치한 프로그램(Program Files\\Kestrovan)이 남았습니다. 지우려면 관리자 권한이 "
     "필요합니다. 설정 → 앱에서 다시 지우고 허용하세요."},
};

// A question page: the heading, the note and Cancel beside the confirm button.
SetupPage question_page(std::string_view server,
                        int32_t min_height,
                        std::string heading,
                        std::string note,
                        const Bilingual& confirm,
                        UiLang lang) {
  SetupPage page = page_frame(server, min_height, lang);
  page.heading = std::move(heading);
  page.note = std::move(note);
  page.buttons = cancel_button(lang, confirm.in(lang));
  return page;
}

// Enter declines: every answer button is primary exactly when it answers no.
void make_cancel_primary(SetupPage& page) {
  for (auto& button : page.buttons) {
    if (const auto* answer = std::get_if<Answer>(&button.action))
      button.primary = !answer->yes;
  }
}

bool has_program_leftover(const std::vector<Leftover>& leftovers) {
  return std::find(leftovers.begin(), leftovers.end(), Leftover::Program) != leftovers.end();
}

}  // namespace

SetupPage pin_entry_page(int kind, UiLang lang) {
  const bool change = kind == 2;
  SetupPage page =
      question_page({}, 280, text_of(change ? kChangePinHeading : kSetPinHeading, lang),
                    text_of(change ? kChangePinNote : kSetPinNote, lang),
                    change ? kChangePinConfirm : kSetPinConfirm, lang);
  if (kind == 0)
    page.title = std::string(setup_title(lang));
  for (const auto& label : kPinLabels)
    page.entry_labels.push_back(text_of(label, lang));
  if (!change)
    page.info = text_of(kSetPinInfo, lang);
  return page;
}

SetupPage turn_off_pin_page(UiLang lang) {
  return question_page({}, 280, text_of(kPinOffHeading, lang), text_of(kPinOffNote, lang),
                       kPinOffConfirm, lang);
}

SetupPage forget_phones_page(uint64_t count, UiLang lang) {
  const std::string note =
      lang == UiLang::Korean
          ? fmt::format(fmt::runtime(kForgetNoteKorean), count)
          : fmt::format(fmt::runtime(kForgetNoteEnglish), count, count == 1 ? "phone" : "phones");
  return question_page({}, 260, text_of(kForgetHeading, lang), note, kForgetConfirm, lang);
}

SetupPage sign_out_page(const std::optional<std::string>& owner,
                        std::string_view server,
                        UiLang lang) {
  const std::string_view name = owner ? core::trim_white_space(*owner) : std::string_view();
  SetupPage page =
      name.empty()
          ? question_page(server, 340, text_of(kSignOutHeading, lang), text_of(kSignOutNote, lang),
                          kSignOutConfirm, lang)
          : question_page(
                server, 340, fmt::format(fmt::runtime(kSignOutHeadingOwner.in(lang)), name),
                fmt::format(fmt::runtime(kSignOutNoteOwner.in(lang)), name), kSignOutConfirm, lang);
  make_cancel_primary(page);
  return page;
}

SetupPage sign_out_here_page(std::string_view server, UiLang lang) {
  SetupPage page = question_page(server, 300, text_of(kSignOutHereHeading, lang),
                                 text_of(kSignOutHereNote, lang), kSignOutHereConfirm, lang);
  make_cancel_primary(page);
  return page;
}

SetupPage pair_again_page(std::string_view server, UiLang lang) {
  return question_page(server, 320, text_of(kPairAgainHeading, lang), text_of(kPairAgainNote, lang),
                       kPairAgainConfirm, lang);
}

SetupPage remove_confirm_page(UiLang lang) {
  return question_page({}, 280, text_of(kRemoveHeading, lang), text_of(kRemoveNote, lang),
                       kRemoveConfirm, lang);
}

std::string_view leftover_text(Leftover leftover, UiLang lang) {
  return kLeftovers[static_cast<size_t>(leftover) % std::size(kLeftovers)].in(lang);
}

std::string_view leftover_name(Leftover leftover) {
  constexpr std::string_view kNames[] = {"task", "firewall", "state", "program"};
  return kNames[static_cast<size_t>(leftover) % std::size(kNames)];
}

SetupPage removed_page(const std::vector<Leftover>& leftovers, UiLang lang) {
  SetupPage page = page_frame({}, 280, lang);
  if (leftovers.empty()) {
    std::string_view heading = kRemoved.in(lang);
    while (heading.ends_with('.'))
      heading.remove_suffix(1);
    page.heading = std::string(heading);
  } else {
    page.heading = text_of(has_program_leftover(leftovers) ? kNotRemoved : kRemovedExcept, lang);
    std::vector<std::string_view> lines;
    for (const Leftover leftover : leftovers)
      lines.push_back(leftover_text(leftover, lang));
    page.note = fmt::format("{}", fmt::join(lines, "\n"));
  }
  page.buttons.push_back(PageButton{text_of(kCloseButton, lang), Close{}, true});
  return page;
}

std::string removed_summary_text(const std::vector<Leftover>& leftovers, UiLang lang) {
  if (leftovers.empty())
    return text_of(kRemoved, lang);
  std::string text = fmt::format(
      "{}:", text_of(has_program_leftover(leftovers) ? kNotRemoved : kRemovedExcept, lang));
  for (const Leftover leftover : leftovers)
    text += fmt::format("\n- {}", leftover_text(leftover, lang));
  return text;
}

}  // namespace kestrovan::ui
