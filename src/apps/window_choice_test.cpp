#include "apps/window_choice.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using platform::sim::TestMachine;
using protocol::Relation;
using protocol::StreamerToServer;

constexpr uint32_t kRoot = 100;

// A small desktop: windows with their process, class and program; the start's root is pid 100.
struct Desktop {
  struct Win {
    protocol::AppInfo info;
    std::optional<uint32_t> pid;
    std::string cls;
  };
  std::vector<Win> windows;
  std::vector<core::ProcessEntry> processes = {{"launcher.exe", 1, kRoot, 4}};
  std::map<uint32_t, std::string> paths = {{kRoot, R"(C:\Program Files\Game\launcher.exe)"}};
  std::map<std::string, std::string> signers;
  std::map<std::string, std::string> versions;

  void add(WindowId id,
           std::string title,
           std::string exe,
           std::optional<uint32_t> pid,
           std::string cls = "Frame",
           std::optional<std::string> path = std::nullopt,
           uint32_t parent = 4) {
    protocol::AppInfo info;
    info.id = id;
    info.title = std::move(title);
    info.exe = exe;
    windows.push_back({info, pid, std::move(cls)});
    if (pid && !paths.count(*pid)) {
      processes.push_back({exe, 10 + *pid, *pid, parent});
      paths[*pid] = path ? *path : R"(C:\Elsewhere\)" + exe;
    }
  }
  std::vector<protocol::AppInfo> list() const {
    std::vector<protocol::AppInfo> out;
    for (const auto& w : windows)
      out.push_back(w.info);
    return out;
  }
  const Win* find(WindowId id) const {
    for (const auto& w : windows)
      if (w.info.id == id)
        return &w;
    return nullptr;
  }
  SystemFacts facts() const {
    SystemFacts f;
    f.window_process_id = [this](WindowId w) -> std::optional<uint32_t> {
      const auto* win = find(w);
      return win ? win->pid : std::nullopt;
    };
    f.window_class_name = [this](WindowId w) -> std::optional<std::string> {
      const auto* win = find(w);
      return win ? std::optional(win->cls) : std::nullopt;
    };
    f.process_image_path = [this](uint32_t pid) -> std::optional<std::string> {
      const auto it = paths.find(pid);
      return it == paths.end() ? std::nullopt : std::optional(it->second);
    };
    auto lookup = [](const std::map<std::string, std::string>& m, const std::string& key) {
      const auto it = m.find(key);
      return it == m.end() ? std::nullopt : std::optional(it->second);
    };
    f.program_signer = [this, lookup](const std::string& p) { return lookup(signers, p); };
    f.program_file_version = [this, lookup](const std::string& p) { return lookup(versions, p); };
    f.program_icon = [](const std::string&) { return std::optional<std::string>(); };
    f.resolve_program_path = [](const std::string&) { return std::optional<std::string>(); };
    return f;
  }
};

state::AppSpec game_app() {
  state::AppSpec app;
  app.name = "Game";
  app.command = R"(C:\Program Files\Game\launcher.exe)";
  return app;
}

struct Harness {
  TestMachine machine{platform::sim::TestMachineOptions{.manual_clock = true}};
  std::vector<StreamerToServer> queued;
  int next_id = 0;
  WindowChoice choice{sinks()};
  std::shared_ptr<hub::OutboxQueue> outbox = std::make_shared<hub::OutboxQueue>();
  Desktop desktop;

  WindowChoiceSinks sinks() {
    WindowChoiceSinks s;
    s.queue_message = [this](StreamerToServer m) { queued.push_back(std::move(m)); };
    // Run the builder at once, hashing nothing on this machine's paths.
    s.start_vote = [this](VoteJob job) {
      queued.push_back(protocol::to_server::WindowVote{build_window_vote(job, "ab", std::nullopt)});
    };
    s.random_id = [this] { return fmt::format("{:016x}", ++next_id); };
    s.program_roots = [] { return std::vector<std::string>{R"(C:\Program Files)"}; };
    return s;
  }
  void install(bool with_outbox = true) {
    WindowChoiceContext context;
    context.session.bytes[0] = 7;
    if (with_outbox)
      context.outbox = hub::OutboxSender(outbox);
    install_window_choice_context(std::move(context));
  }
  std::optional<protocol::AppInfo> choose(uint64_t secs) {
    return choice.choose_app_window(
        game_app(), LaunchRoot{kRoot, 1, std::nullopt}, [this] { return desktop.list(); },
        [this] { return desktop.processes; }, secs, desktop.facts());
  }
  protocol::Uuid session() const {
    protocol::Uuid u;
    u.bytes[0] = 7;
    return u;
  }
  // Answers the phone's question from another thread once it has been asked.
  std::thread answer(
      std::function<std::optional<std::string>(const protocol::signal_payload::ChooseWindow&)>
          pick) {
    return std::thread([this, pick] {
      for (int i = 0; outbox->empty(); ++i) {
        if (i == 10000) {
          ADD_FAILURE() << "the phone was never asked";
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto sent = outbox->take_all();
      const auto& signal = std::get<protocol::to_server::Signal>(sent.front());
      const auto& ask = std::get<protocol::signal_payload::ChooseWindow>(signal.payload);
      EXPECT_TRUE(choice.deliver_window_chosen(session(), pick(ask)));
    });
  }
  ~Harness() { clear_window_choice_context(); }
};

TEST(WindowChoice, NoContextOrOwnMatchGivesNone) {
  Harness h;
  h.desktop.add(0x10, "Game window", "game.exe", 101, "Frame", std::nullopt, kRoot);
  EXPECT_FALSE(h.choose(30));  // no context
  h.install();
  h.desktop.add(0x20, "Launcher", "launcher.exe", kRoot);
  h.choice.set_window_rules_and_hints({{"launcher.exe", "game.exe", "Frame", Relation::Child}}, {},
                                      false);
  EXPECT_FALSE(h.choose(30));  // the app's own matcher takes 0x20
  EXPECT_TRUE(h.outbox->empty());
}

TEST(WindowChoice, AsksAtFourSecondsAndKeepsTheUsersPick) {
  Harness h;
  h.install();
  h.choice.set_window_rules_and_hints({}, {}, true);
  h.desktop.add(0x10, "Game\x01 window", "Game.exe", 101, "GameFrame",
                std::string(R"(C:\Program Files\Game\bin\Game.exe)"), kRoot);
  EXPECT_FALSE(h.choose(3));
  EXPECT_TRUE(h.outbox->empty());

  std::thread phone = h.answer([](const auto& ask) {
    EXPECT_EQ(ask.app, "Game");
    EXPECT_EQ(ask.candidates.size(), 1u);
    EXPECT_EQ(ask.candidates[0].title, "Game window");
    return std::optional(ask.candidates[0].id);
  });
  const auto picked = h.choose(4);
  phone.join();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, 0x10u);
  ASSERT_EQ(h.queued.size(), 2u);
  const auto& rule = std::get<protocol::to_server::WindowRule>(h.queued[0]).rule;
  EXPECT_EQ(rule, (protocol::WindowRule{"launcher.exe", "game.exe", "GameFrame", Relation::Child,
                                        std::nullopt}));
  const auto& vote = std::get<protocol::to_server::WindowVote>(h.queued[1]).vote;
  EXPECT_EQ(vote.exe, "game.exe");
  EXPECT_EQ(vote.relation, Relation::Child);
  EXPECT_EQ(vote.candidates, 1);
  EXPECT_EQ(h.choice.rules(), std::vector{rule});
  // A second start now decides by the rule, without asking.
  h.install();
  EXPECT_EQ(h.choose(0)->id, 0x10u);
  EXPECT_TRUE(h.outbox->empty());
}

TEST(WindowChoice, OnlyOtherCandidatesWaitTenSecondsAndSixAreOffered) {
  Harness h;
  h.install();
  for (WindowId w = 1; w <= 7; ++w)
    h.desktop.add(w, "w" + std::to_string(w), "other.exe", std::nullopt);
  EXPECT_FALSE(h.choose(3));
  EXPECT_FALSE(h.choose(9));
  EXPECT_TRUE(h.outbox->empty());
  std::thread phone = h.answer([](const auto& ask) {
    EXPECT_EQ(ask.candidates.size(), 6u);
    return std::optional<std::string>();  // none picked
  });
  EXPECT_FALSE(h.choose(10));
  phone.join();
  EXPECT_TRUE(h.queued.empty());
  EXPECT_FALSE(h.choose(30));  // asked once per launch
  EXPECT_TRUE(h.outbox->empty());
}

TEST(WindowChoice, RefusedAnswers) {
  Harness h;
  h.install();
  h.desktop.add(0x10, "Game", "game.exe", 101, "Frame", std::nullopt, kRoot);
  EXPECT_FALSE(h.choice.deliver_window_chosen(h.session(), "0000000000000001"));  // nobody asked
  std::thread phone = h.answer([](const auto&) { return std::optional<std::string>("ffff"); });
  EXPECT_FALSE(h.choose(5));  // an id it was not offered
  phone.join();
  EXPECT_TRUE(h.queued.empty());
  EXPECT_TRUE(h.choice.rules().empty());
  // The answer came once; a repeat finds nobody waiting.
  EXPECT_FALSE(h.choice.deliver_window_chosen(h.session(), "0000000000000001"));
}

TEST(WindowChoice, WaitEndsWhenTheSessionEndsOrTimeRunsOut) {
  for (const bool cancel : {true, false}) {
    Harness h;
    WindowChoiceContext context;
    context.outbox = hub::OutboxSender(h.outbox);
    auto flag = context.cancelled;
    install_window_choice_context(std::move(context));
    h.desktop.add(0x10, "Game", "game.exe", 101, "Frame", std::nullopt, kRoot);
    std::atomic<bool> done{false};
    std::thread clock([&] {
      auto& manual = h.machine.clock();
      while (h.outbox->empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (cancel) {
        // One poll step: a woken sleeper leaves the count only once it runs again, so further
        // steps here could pass before it looks at the flag.
        flag->store(true);
        while (manual.sleepers() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manual.advance(std::chrono::milliseconds(200));
      }
      while (!done) {
        if (!cancel && manual.sleepers() > 0)
          manual.advance(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto began = h.machine.clock().steady_now();
    EXPECT_FALSE(h.choose(5));
    const auto waited = h.machine.clock().steady_now() - began;
    done = true;
    clock.join();
    if (cancel)
      EXPECT_LE(waited, std::chrono::milliseconds(400));
    else
      EXPECT_GE(waited, std::chrono::seconds(120));
    EXPECT_FALSE(h.choice.deliver_window_chosen(h.session(), "0000000000000001"));
  }
}

TEST(WindowChoice, RulesAndHintsDecideOnlyOnOneMatch) {
  Harness h;
  h.install(false);  // no outbox: the phone is never asked
  const std::string game = R"(C:\Program Files\Game\game.exe)";
  h.desktop.add(0x10, "A", "game.exe", 101, "Frame", game, kRoot);
  h.desktop.add(0x11, "B", "game.exe", 101, "Frame", game, kRoot);
  h.desktop.add(0x12, "C", "game.exe", 101, "Other", game, kRoot);
  h.desktop.versions[game] = "2.0.0";
  const protocol::WindowRule both{"launcher.exe", "GAME.EXE", "frame", Relation::Child};
  protocol::WindowHint hint{1, "launcher.exe", "game.exe", "Other", Relation::Child};
  hint.version_min = "2.0";
  hint.version_max = "2.0";
  h.choice.set_window_rules_and_hints({both}, {}, false);
  EXPECT_FALSE(h.choose(30));  // the rule matches two windows
  h.choice.set_window_rules_and_hints({both}, {hint}, false);
  EXPECT_EQ(h.choose(30)->id, 0x12u);
  hint.version_max = "1.9";
  h.choice.set_window_rules_and_hints({}, {hint}, false);
  EXPECT_FALSE(h.choose(30));
  h.desktop.versions.clear();  // a bounded hint never matches an unknown version
  hint.version_max = "3";
  h.choice.set_window_rules_and_hints({}, {hint}, false);
  EXPECT_FALSE(h.choose(30));
  // A signer in the rule must be read and equal.
  protocol::WindowRule signed_rule{"launcher.exe", "game.exe", "Other", Relation::Child,
                                   "Game Studio"};
  h.choice.set_window_rules_and_hints({signed_rule}, {}, false);
  EXPECT_FALSE(h.choose(30));
  h.desktop.signers[game] = "game studio";
  EXPECT_EQ(h.choose(30)->id, 0x12u);
  EXPECT_TRUE(h.outbox->empty());
}

TEST(WindowChoice, Relations) {
  Harness h;
  h.install();
  h.desktop.processes.push_back({"old.exe", 5, 300, 4});
  WindowChoiceContext context;
  context.outbox = hub::OutboxSender(h.outbox);
  context.processes_before = {{5, 300}};
  context.windows_before = {0x99};
  context.session = h.session();
  install_window_choice_context(std::move(context));
  h.desktop.add(0x99, "before", "x.exe", 101);
  h.desktop.add(0x1, "other", "far.exe", 400);
  h.desktop.add(0x2, "folder", "tool.exe", 401, "Frame",
                std::string(R"(C:\PROGRAM FILES\game\tool.exe)"));
  h.desktop.add(0x3, "existing", "old.exe", 300);
  h.desktop.add(0x4, "child", "kid.exe", 102, "Frame", std::nullopt, kRoot);
  h.desktop.add(0x5, "self", "helper.exe", kRoot);
  std::vector<std::string> order;
  std::thread phone = h.answer([&](const auto& ask) {
    for (const auto& c : ask.candidates)
      order.push_back(c.title);
    return std::optional<std::string>();
  });
  h.choose(4);
  phone.join();
  EXPECT_EQ(order, (std::vector<std::string>{"self", "child", "folder", "existing", "other"}));
}

TEST(WindowVotes, LeavesOutPathsUnderHomeAndBadVersions) {
  VoteJob job;
  job.app_key = "launcher.exe";
  job.start_path = R"(C:\Users\ann\AppData\Local\Programs\Game\launcher.exe)";
  job.exe = R"(C:\x\GAME.exe)";
  job.class_name = "Cls\x02";
  job.relation = Relation::SameFolder;
  job.program_path = R"(C:\Program Files\Game\game.exe)";
  job.signer = "Studio";
  job.file_version = "1.2.3.4";
  job.candidates = 3;
  job.roots = {R"(C:\Program Files)"};
  auto vote = build_window_vote(job, "00ff", std::string(R"(C:\Users\ann)"));
  EXPECT_FALSE(vote.app_path);
  EXPECT_EQ(vote.exe_path, "game\\game.exe");
  EXPECT_EQ(vote.exe, "game.exe");
  EXPECT_EQ(vote.class_name, "Cls");
  EXPECT_EQ(vote.file_version, "1.2.3.4");
  EXPECT_EQ(vote.exe_sha256, "00ff");
  EXPECT_EQ(vote.source, protocol::VoteSource::User);
  job.file_version = "1.2.3.4.5";
  job.program_path.reset();
  vote = build_window_vote(job, std::nullopt, std::nullopt);
  EXPECT_FALSE(vote.file_version);
  EXPECT_FALSE(vote.exe_path);
  EXPECT_FALSE(vote.exe_sha256);
}

}  // namespace
}  // namespace kestrovan::apps
