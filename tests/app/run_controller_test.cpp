/*
 * Drives the controller through its event handler with the window system, pipelines, environment
 * and restart replaced by recorders. A test sets the knobs of the fixture, calls make(), sends
 * events and then looks at the recorded calls and the log file. Events the controller posts are
 * only collected, so a test passes them back to handle() itself to complete the round trip.
 * handle() answers whether the loop goes on, and an answer of exit or restart is acted on by
 * leave().
 */
#include "app/run_controller.h"

#include "app/preflight/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/jobs/transcript_writer.h"
#include "app/ui/captions_window_fake.h"
#include "app/ui/web_window_fake.h"
#include "platform/headless/blocking_loop.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using pipeline::CueKind;
using pipeline::Direction;
using pipeline::PipelineEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Remembers everything the loop did to the window system.
class RecordingUi : public RunUi {
  public:
    // Steps that no test needs to fail simply succeed.
    std::expected<void, std::string> build_menu(const MenuModel&) override { return {}; }
    std::expected<void, std::string> create_hotkey_manager() override { return {}; }
    // Fails for every key. The tests do not depend on it, because make() gives the controller
    // finished registrations.
    std::expected<void, std::string> register_hotkey(const platform::Hotkey&) override {
        return std::unexpected(std::string("sem tela"));
    }
    std::expected<void, std::string> create_tray() override {
        if (tray_error) {
            return std::unexpected(*tray_error);
        }
        return {};
    }
    // Adds to both lists, while set_tooltip adds to tooltips alone, so the two can differ in
    // length and their indexes do not match.
    void refresh_tray(TrayIconState state, const std::string& tooltip) override {
        states.push_back(state);
        tooltips.push_back(tooltip);
    }
    void set_tooltip(const std::string& tooltip) override { tooltips.push_back(tooltip); }
    void set_checked(MenuItem item, bool checked) override {
        checks[static_cast<std::size_t>(item)] = checked;
    }
    void remove_tray() override { ++removed; }
    // The call is counted even when there is no window to bring forward, which lets a test see
    // that the controller tried this first.
    bool bring_forward() override {
        ++brought_forward;
        return control_window;
    }
    void open_file(const std::filesystem::path& path) override { opened.push_back(path); }
    void show_message(const std::string& title, const std::string& text) override {
        messages.push_back(title + ": " + text);
    }

    std::optional<std::string> tray_error;
    std::vector<TrayIconState> states;
    std::vector<std::string> tooltips;
    // Holds only items the controller has set. Reading with at() therefore also proves that the
    // item was set, while [] quietly inserts false for one that was not.
    std::map<std::size_t, bool> checks;
    std::vector<std::filesystem::path> opened;
    std::vector<std::string> messages;
    int removed = 0;
    bool control_window = false;  // a window stands in for the icon
    int brought_forward = 0;
};

// Keeps the state the controller asks for and gives it back, so a toggle reads what the previous
// one wrote. The arrays are indexed by the direction's number: 0 for outbound, 1 for inbound.
class ScriptedPipelines : public RunPipelines {
  public:
    bool runs(Direction d) const override { return d == Direction::Outbound ? outbound : inbound; }
    bool is_translating(Direction d) const override { return translating[static_cast<int>(d)]; }
    void set_translating(Direction d, bool on) override { translating[static_cast<int>(d)] = on; }
    bool is_muted(Direction d) const override { return muted[static_cast<int>(d)]; }
    void set_muted(Direction d, bool on) override { muted[static_cast<int>(d)] = on; }
    void play_cue(CueKind kind) override { cues.push_back(kind); }
    // A direction that does not run has no metrics, and so no metrics line in the log when the run
    // ends.
    std::optional<std::string> session_metrics(Direction d) const override {
        return runs(d) ? std::optional<std::string>("falas 0") : std::nullopt;
    }
    // Accepts a bank for either direction without checking that it runs, so a wrong installation
    // shows up in the list.
    void install_phrase_bank(Direction d, std::shared_ptr<const pipeline::PhraseBank> bank) override {
        banks.emplace_back(d, std::move(bank));
    }
    void stop() override { ++stopped; }

    bool outbound = true;
    bool inbound = true;
    bool translating[2] = {false, false};
    bool muted[2] = {false, false};
    std::vector<CueKind> cues;
    std::vector<std::pair<Direction, std::shared_ptr<const pipeline::PhraseBank>>> banks;
    int stopped = 0;
};

class RunControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { config_path = dir / "config.toml"; }

    // Fills in the dependencies and builds the controller anew, destroying an earlier one. Knobs
    // such as desktop, headphones_known and tray_error must be set before the step that reads
    // them, and several deps are overwritten here, so a test that replaces one of those has to do
    // it afterwards. No configuration file is written: config_path names a missing file unless the
    // test creates it.
    RunController& make(Config config = {}) {
        deps.log = AppLog::open(dir / "falandro.log");
        deps.ui = &ui;
        deps.pipelines = &pipes;
        // Collected, not handled: a test sees exactly what was posted and decides when to deliver
        // it.
        deps.post = [this](AppEvent e) { posted.push_back(std::move(e)); };
        deps.restart = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
            restarts.push_back(p);
            return {};
        };
        // Looks in the test's own map, so keys set on the machine running the tests cannot change
        // a result.
        deps.getenv = [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
        deps.start_translation_test = [this] { ++tests_started; };
        // An empty factory stands for a desktop that cannot open windows.
        deps.open_window = desktop ? test::fake_factory(windows) : WebWindowFactory{};
        // The ids 7 and 8 are the ones the tests send in HotkeyEvent: 7 switches the translation,
        // 8 the mute. The texts beside them appear in tooltips and menu labels.
        controller.emplace(config_path, std::move(config), deps, HotkeyRegistration{7, "Ctrl+Alt+T"},
                           HotkeyRegistration{8, "Ctrl+Alt+M"}, headphones_known);
        return *controller;
    }

    // The log's messages without their time stamps.
    std::vector<std::string> log_lines() const {
        return vesk::test::log_lines(dir / "falandro.log");
    }

    // Wraps an event the way a running pipeline reports it, together with its direction.
    static AppEvent from(Direction d, PipelineEvent e) { return PipelineAppEvent{{d, std::move(e)}}; }

    vesk::test::TempDir dir;
    std::filesystem::path config_path;
    RecordingUi ui;
    ScriptedPipelines pipes;
    RunControllerDeps deps;
    std::vector<AppEvent> posted;
    std::vector<std::filesystem::path> restarts;
    std::map<std::string, std::string> env;
    bool headphones_known = true;
    int tests_started = 0;
    test::WebWindowRecord windows;
    bool desktop = true;
    // Optional because it is built only after the test has set its knobs. As the last member it is
    // destroyed first, before ui and pipes, whose addresses it was given through deps.
    std::optional<RunController> controller;
};

// The variable counts as set even when its value is empty. The settings are not opened during the
// start itself: a menu event is posted, and the loop handles it like a click.
TEST_F(RunControllerTest, StartCreatesTheTrayAndOpensSettingsWhenAsked) {
    env["VESK_OPEN_SETTINGS"] = "";
    auto& c = make();
    c.on_loop_start();
    EXPECT_THAT(log_lines(), ElementsAre("ícone na bandeja pronto"));
    ASSERT_EQ(ui.tooltips.size(), 1u);
    EXPECT_EQ(ui.tooltips[0],
              "Falandro — tradução desligada (voz original)\nClique ou Ctrl+Alt+T para ligar");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(std::get<MenuEvent>(posted[0]).item, MenuItem::Settings);
}

// A missing tray icon is logged and no icon state is sent, yet the hotkey still switches the
// translation. The failure must not end the run.
TEST_F(RunControllerTest, WithoutATrayTheRunGoesOn) {
    ui.tray_error = "sem área de notificação";
    auto& c = make();
    c.on_loop_start();
    EXPECT_THAT(log_lines(), ElementsAre("erro ao criar o ícone: sem área de notificação"));
    EXPECT_THAT(ui.states, IsEmpty());
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(c.handle(HotkeyEvent{7, true}), LoopAction::Continue);
    EXPECT_TRUE(pipes.translating[0]);
}

// A second start of the program: the window that stands in for the icon comes forward, or else (the icon
// is in a panel) the settings open.
TEST_F(RunControllerTest, SecondStartBringsTheControlWindowElseTheSettings) {
    for (const bool control_window : {true, false}) {
        SCOPED_TRACE(control_window);
        ui.control_window = control_window;
        ui.brought_forward = 0;
        // Clears the record of the previous turn, so a window opened then cannot be counted in
        // this one.
        windows = {};
        auto& c = make();
        EXPECT_EQ(c.handle(ControlEvent{ControlEvent::Kind::ShowWindow}), LoopAction::Continue);
        EXPECT_EQ(ui.brought_forward, 1);
        // The settings are the fallback, opened only when no control window came forward.
        EXPECT_EQ(c.settings().is_open(), !control_window);
        EXPECT_EQ(log_lines().back(), "o Falandro foi aberto de novo: trazendo a janela para a frente");
        // Closes the settings window of this turn before make() replaces the controller.
        c.leave(LoopAction::Exit);
    }
}

// A click turns both directions on and the control event turns them off. The three events between
// must do nothing, which the two cues and the two log lines after the start confirm: a stray
// toggle would add to both lists.
TEST_F(RunControllerTest, ToggleTranslationBothDirectionsWithCues) {
    auto& c = make();
    c.on_loop_start();
    c.handle(TrayIconEvent{TrayIconEvent::Kind::LeftClickUp});
    EXPECT_TRUE(pipes.translating[0]);
    EXPECT_TRUE(pipes.translating[1]);
    EXPECT_EQ(ui.tooltips.back(),
              "Falandro — tradução LIGADA pt-BR ⇄ en-US\nClique ou Ctrl+Alt+T para desligar");
    // The icon's state follows the translation, as the tooltip does.
    EXPECT_EQ(ui.states.back(), TrayIconState::TrayOn);
    c.handle(TrayIconEvent{TrayIconEvent::Kind::Other});  // ignored
    c.handle(HotkeyEvent{7, false});                      // releases do nothing
    c.handle(HotkeyEvent{99, true});                      // not ours
    c.handle(ControlEvent{ControlEvent::Kind::ToggleTranslation});
    EXPECT_FALSE(pipes.translating[0]);
    EXPECT_THAT(pipes.cues, ElementsAre(CueKind::CueOn, CueKind::CueOff));
    EXPECT_THAT(log_lines(), ElementsAre("ícone na bandeja pronto", "tradução LIGADA", "tradução desligada"));
    EXPECT_FALSE(ui.checks[static_cast<std::size_t>(MenuItem::Translate)]);
}

// The hotkey and the menu item share one toggle: the first mutes, the second brings the sound
// back. Unmuting plays the same cue as turning the translation on. The inbound direction, which
// the user listens to, keeps its sound.
TEST_F(RunControllerTest, MutingTogglesTheOutboundOnly) {
    auto& c = make();
    c.handle(HotkeyEvent{8, true});
    EXPECT_TRUE(pipes.muted[0]);
    EXPECT_FALSE(pipes.muted[1]);
    EXPECT_TRUE(ui.checks[static_cast<std::size_t>(MenuItem::Mute)]);
    c.handle(MenuEvent{MenuItem::Mute});
    EXPECT_FALSE(pipes.muted[0]);
    EXPECT_THAT(pipes.cues, ElementsAre(CueKind::CueMuted, CueKind::CueOn));
    EXPECT_THAT(log_lines(), ElementsAre("saída EMUDECIDA pelo atalho", "saída de volta"));
}

// The control event reaches the handler even though the menu item is disabled, so the handler has
// to cope without an outbound pipeline. No mute flag changes, and the log reports the output as
// not muted. With cues switched off in the configuration, nothing is played.
TEST_F(RunControllerTest, ListenOnlyHasNothingToMute) {
    pipes.outbound = false;
    Config config;
    config.cues = false;
    auto& c = make(config);
    c.handle(ControlEvent{ControlEvent::Kind::ToggleMute});
    EXPECT_FALSE(pipes.muted[0]);
    EXPECT_FALSE(pipes.muted[1]);
    EXPECT_THAT(log_lines(), ElementsAre("saída de volta"));
    EXPECT_TRUE(pipes.cues.empty());
    EXPECT_FALSE(c.menu()[MenuItem::Mute].enabled);
}

TEST_F(RunControllerTest, TwoErrorsPlayOneDropCueAndReadyClearsTheNotice) {
    auto& c = make();
    c.on_loop_start();
    c.handle(HotkeyEvent{7, true});
    // Drops the cue from turning the translation on, so the list below holds only what the errors
    // cause.
    pipes.cues.clear();
    c.handle(from(Direction::Outbound, PipelineEvent::Error("sem crédito")));
    c.handle(from(Direction::Inbound, PipelineEvent::Error("conexão caiu")));
    // The second error replaces the notice but plays nothing, as a notice was already showing. Two
    // directions failing together would otherwise sound twice.
    EXPECT_THAT(pipes.cues, ElementsAre(CueKind::CueDropped));
    EXPECT_EQ(c.status_notice(), "entrada: conexão caiu");
    EXPECT_EQ(ui.states.back(), TrayIconState::TrayAlert);
    EXPECT_EQ(ui.tooltips.back(), "Falandro — erro: entrada: conexão caiu");

    // Either direction clears the notice: this one is outbound, while the text shown came from
    // inbound. The icon then goes back from the alert to the state of the translation.
    c.handle(from(Direction::Outbound, PipelineEvent::EngineReady{}));
    EXPECT_THAT(pipes.cues, ElementsAre(CueKind::CueDropped, CueKind::CueOn));
    EXPECT_FALSE(c.status_notice());
    EXPECT_EQ(ui.states.back(), TrayIconState::TrayOn);
    c.handle(from(Direction::Outbound, PipelineEvent::EngineReady{}));
    EXPECT_EQ(pipes.cues.size(), 2u) << "no cue without a notice to clear";
    const auto lines = log_lines();
    // Both ready events are logged, although only the first had a notice to clear.
    EXPECT_THAT(std::vector(lines.end() - 4, lines.end()),
                ElementsAre("[saída] erro: sem crédito", "[entrada] erro: conexão caiu",
                            "[saída] motor pronto", "[saída] motor pronto"));
}

// Eight events give six lines, as the metrics and the change of translation state are not logged
// here. The delay of 812,900 microseconds is cut to 812 ms. The start of speech has its own
// sentence for each side, without the bracketed prefix.
TEST_F(RunControllerTest, PipelineEventsBecomeLogLines) {
    auto& c = make();
    audio::StreamStats lossy;
    // 45,600 frames in one second are 0.95 of 48,000, the share the log line reports. The empty
    // statistics beside them have nothing to divide and are shown as None.
    lossy.delivered_frames = 45600;
    lossy.elapsed_seconds = 1;
    c.handle(from(Direction::Outbound, PipelineEvent::FirstAudioLatency(std::chrono::microseconds(812'900))));
    c.handle(from(Direction::Outbound, PipelineEvent::SpeechStarted{}));
    c.handle(from(Direction::Inbound, PipelineEvent::SpeechStarted{}));
    c.handle(from(Direction::Inbound, PipelineEvent::SpeechEnded{}));
    c.handle(from(Direction::Outbound, PipelineEvent::SampleLoss(lossy, audio::StreamStats{})));
    c.handle(from(Direction::Inbound, PipelineEvent::Notice("motor atrasado")));
    c.handle(
        from(Direction::Outbound, PipelineEvent::Metrics(std::make_shared<pipeline::MetricsSnapshot>())));
    c.handle(from(Direction::Outbound, PipelineEvent::TranslatingChanged(true)));
    EXPECT_THAT(
        log_lines(),
        ElementsAre("[saída] início da fala → 1º áudio traduzido: 812 ms", "fala detectada no microfone",
                    "voz do outro lado detectada", "[entrada] fim da fala",
                    "[saída] aviso: perda de amostras (captura Some(0.95), reprodução None)",
                    "[entrada] aviso: motor atrasado"));
}

// All three events are queued before the loop runs. The first turns the translation on and the
// second quits. Had the third been handled, it would have turned the translation off again, so the
// flag still being set shows that it was not.
TEST_F(RunControllerTest, QuitLeavesWithMetricsAndNoRestart) {
    auto& c = make();
    platform::EventChannel<AppEvent> channel(std::make_shared<platform::BlockingLoop>());
    for (AppEvent e : {AppEvent(MenuEvent{MenuItem::Translate}), AppEvent(MenuEvent{MenuItem::Quit}),
                       AppEvent(MenuEvent{MenuItem::Translate})}) {
        ASSERT_TRUE(channel.proxy().post(e));
    }
    const int code = run_event_loop(c, channel);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(pipes.translating[0]) << "nothing is handled after Sair";
    // Posting fails once the loop has ended, so a late sender learns that its event will not be
    // handled.
    EXPECT_FALSE(channel.proxy().post(MenuEvent{MenuItem::Translate})) << "the loop has ended";
    EXPECT_EQ(pipes.stopped, 1);
    EXPECT_EQ(ui.removed, 1);
    EXPECT_TRUE(restarts.empty());
    const auto lines = log_lines();
    // The metrics are logged while leaving, one line for each running direction, and the farewell
    // comes last.
    EXPECT_THAT(std::vector(lines.end() - 3, lines.end()),
                ElementsAre("[saída] métricas da sessão: falas 0", "[entrada] métricas da sessão: falas 0",
                            "saindo"));
}

TEST_F(RunControllerTest, LeavingPutsTheCallProgramsBackBeforeTheDevicesClose) {
    for (const LoopAction how : {LoopAction::Exit, LoopAction::Restart}) {
        std::vector<std::string> seen;
        // Takes a snapshot at the moment of the call: the last log line and how often the
        // pipelines were stopped and a restart was asked for. Both counts must still be 0, because
        // the call programs have to be moved back while the devices are open and before a new
        // process starts. The single element expected in the list also means one call per run.
        deps.stop_routing = [&] {
            seen.push_back(log_lines().back() + ", pipelines stopped " + std::to_string(pipes.stopped) +
                           ", restarts " + std::to_string(restarts.size()));
        };
        auto& c = make();
        // The fakes outlive the controller of the previous turn, so their counts start again here.
        pipes.stopped = 0;
        restarts.clear();
        c.leave(how);
        EXPECT_THAT(seen,
                    ElementsAre(how == LoopAction::Exit ? "saindo, pipelines stopped 0, restarts 0"
                                                        : "reiniciando, pipelines stopped 0, restarts 0"));
    }
}

// Choosing a mode works in two steps: handle() saves the file and answers Restart, then leave()
// carries the restart out with the same path. The file did not exist before, so saving also
// creates it.
TEST_F(RunControllerTest, ModeChangeSavesAndRestarts) {
    auto& c = make();
    EXPECT_EQ(c.handle(MenuEvent{MenuItem::ModeSpeak}), LoopAction::Restart);
    EXPECT_EQ(load_config(config_path).value().directions, "speak");
    EXPECT_EQ(c.leave(LoopAction::Restart), 0);
    EXPECT_THAT(restarts, ElementsAre(config_path));
    const auto lines = log_lines();
    EXPECT_EQ(lines.front(), "perfil/modo trocado pelo menu");
    EXPECT_EQ(lines.back(), "reiniciando");
}

// The file can be read, but its output is blank, so the new profile would not be valid. Nothing is
// saved and the loop goes on, and the comparison shows that the user's text was left as it was.
TEST_F(RunControllerTest, ProfileChangeThatCannotBeSavedStays) {
    vesk::test::write_text(config_path, "output = \"  \"\n");
    auto& c = make();
    EXPECT_EQ(c.handle(MenuEvent{MenuItem::ProfileInterview}), LoopAction::Continue);
    EXPECT_THAT(
        log_lines(),
        ElementsAre("aviso: não troquei: escolha o microfone e o alto-falante virtuais (em Avançado)"));
    EXPECT_EQ(vesk::test::read_text(config_path), "output = \"  \"\n");
}

// Here the file cannot be parsed at all, because the array is not closed. With no settings to
// keep, the profile is applied to the defaults and the broken text is replaced. The whole Config
// is compared, so no field besides economy may differ.
TEST_F(RunControllerTest, BrokenFileIsRewrittenFromDefaultsOnProfileChange) {
    vesk::test::write_text(config_path, "economy = [\n");
    auto& c = make();
    EXPECT_EQ(c.handle(MenuEvent{MenuItem::ProfileInterview}), LoopAction::Restart);
    Config expected;
    expected.economy = false;
    EXPECT_EQ(load_config(config_path).value(), expected);
}

TEST_F(RunControllerTest, RestartFailureIsLoggedAndTheProcessStillExits) {
    auto& c = make();
    // make() sets its own restart, so the failing one is put in afterwards and the controller is
    // built a second time to receive it.
    deps.restart = [](const std::filesystem::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("sem permissão"));
    };
    controller.emplace(config_path, Config{}, deps, HotkeyRegistration{std::nullopt, "o menu"},
                       HotkeyRegistration{std::nullopt, "o menu"}, false);
    (void)c;
    EXPECT_EQ(controller->leave(LoopAction::Restart), 0);
    EXPECT_EQ(log_lines().back(), "erro ao reiniciar: sem permissão");
    // Without a registered hotkey, the label shows the text that came with the registration in
    // place of a key combination.
    EXPECT_EQ(controller->menu()[MenuItem::Translate].label, "Traduzir (o menu)");
}

// The transcript takes the text events with the loop's clock, ticks on sample-loss reports and is
// flushed when the run leaves and before minutes are made.
class RunControllerTranscriptTest : public RunControllerTest {
  protected:
    // Builds the controller with a clock the test moves by hand and gives it a writer opened at
    // the current clock value, so entry times count from this call. The log opened by make() is
    // reused, which makes the transcript's line the first one in it.
    RunController& make_with_transcript(std::string mode = "both") {
        Config config;
        config.transcript = mode;
        deps.now = [this] { return clock; };
        deps.start_minutes = [this](const std::filesystem::path& folder, std::optional<std::string> key) {
            minutes_started.emplace_back(folder, std::move(key));
        };
        auto& c = make(config);
        auto writer = open_session_transcript(config_path, config, *deps.log, clock,
                                              std::chrono::sys_days{std::chrono::year{2026} / 12 / 11});
        // Read before the writer is moved into the controller.
        path = writer->path();
        c.set_transcript(std::move(writer));
        return c;
    }
    // The entries without the header, from the first bullet on, or an empty string while none has
    // been written.
    std::string entries() const {
        const std::string text = vesk::test::read_text(path);
        const auto first = text.find("- **");
        return first == std::string::npos ? std::string() : text.substr(first);
    }

    TranscriptWriter::Clock::time_point clock = TranscriptWriter::Clock::time_point{} + 50h;
    std::filesystem::path path;
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> minutes_started;
};

TEST_F(RunControllerTranscriptTest, TextEventsBecomeEntriesOnTicksAndOnLeaving) {
    auto& c = make_with_transcript();
    clock += 1s;
    // No space is added between pieces: "bom " brings its own, and "dia" completes the sentence.
    c.handle(from(Direction::Outbound, PipelineEvent::SourceText("bom ")));
    c.handle(from(Direction::Outbound, PipelineEvent::SourceText("dia")));
    c.handle(from(Direction::Outbound, PipelineEvent::TranslatedText("good morning")));
    clock += 2s;
    c.handle(from(Direction::Inbound, PipelineEvent::SourceText("hi")));
    clock += 500ms;  // the user's side has been quiet for 2.5 s
    // The report came from the inbound side, but it ticks the transcript for both. At 3.5 s the
    // outbound side, last heard at 1 s, is written. The inbound side spoke half a second ago and
    // stays open, so the translation that follows still joins it.
    c.handle(from(Direction::Inbound, PipelineEvent::SampleLoss{}));
    EXPECT_EQ(entries(),
              "- **00:00:01 · eu** (pt-BR → en-US)\n  - original: bom dia\n  - tradução: good morning\n");
    c.handle(from(Direction::Inbound, PipelineEvent::TranslatedText("oi")));
    // Leaving does not wait for the side to fall quiet: the open utterance is flushed with its own
    // start time, 00:00:03.
    EXPECT_EQ(c.leave(LoopAction::Exit), 0);
    EXPECT_EQ(entries(),
              "- **00:00:01 · eu** (pt-BR → en-US)\n  - original: bom dia\n  - tradução: good morning\n"
              "- **00:00:03 · outro lado** (en-US → pt-BR)\n  - original: hi\n  - tradução: oi\n");
    const auto lines = log_lines();
    EXPECT_EQ(lines.front(), "transcrição desta sessão em " + path.string());
    EXPECT_EQ(lines.back(), "saindo");
}

// The sentence is still open when the item is chosen, with no time passed since it arrived.
// Flushing before the job starts puts it in the file the job will read. In "mine" mode the other
// side's text is absent.
TEST_F(RunControllerTranscriptTest, MinutesFlushTheTranscriptAndStartTheJob) {
    env["GEMINI_API_KEY"] = "chave";
    auto& c = make_with_transcript("mine");
    c.handle(from(Direction::Outbound, PipelineEvent::SourceText("ainda falando")));
    c.handle(from(Direction::Inbound, PipelineEvent::SourceText("ignored")));
    EXPECT_EQ(c.handle(MenuEvent{MenuItem::Minutes}), LoopAction::Continue);
    EXPECT_EQ(entries(),
              "- **00:00:00 · eu** (pt-BR → en-US)\n  - original: ainda falando\n  - tradução: \n");
    ASSERT_EQ(minutes_started.size(), 1U);
    // The job is given the folder beside the configuration file, not the path of the current
    // transcript.
    EXPECT_EQ(minutes_started[0].first, dir / "transcripts");
    EXPECT_EQ(minutes_started[0].second, "chave");
    EXPECT_EQ(log_lines().back(), "gerando a ata da última reunião...");
}

TEST_F(RunControllerTest, MinutesResultsAreOpenedOrShownAsTheNotice) {
    std::vector<std::optional<std::string>> keys;
    deps.start_minutes = [&](const std::filesystem::path&, std::optional<std::string> key) {
        keys.push_back(std::move(key));
    };
    auto& c = make();
    c.on_loop_start();
    // Without a transcript writer the job still starts; it finds the newest file on disk.
    c.handle(MenuEvent{MenuItem::Minutes});
    ASSERT_EQ(keys.size(), 1U);
    // A missing key does not stop the start: the job receives an empty optional, and the failure
    // comes back later as a result.
    EXPECT_FALSE(keys[0].has_value());

    // A failure becomes the notice, with a prefix that names its source, and so reaches the icon
    // and the tooltip as a pipeline error does. No file is opened.
    c.handle(MinutesDone{std::unexpected(std::string("defina GEMINI_API_KEY no .env para gerar a ata"))});
    EXPECT_EQ(c.status_notice(), "ata: defina GEMINI_API_KEY no .env para gerar a ata");
    EXPECT_EQ(ui.states.back(), TrayIconState::TrayAlert);
    EXPECT_EQ(ui.tooltips.back(), "Falandro — erro: ata: defina GEMINI_API_KEY no .env para gerar a ata");
    EXPECT_THAT(ui.opened, IsEmpty());

    const auto minutes = dir / "transcripts" / "2026-12-11_161700_UTC-ata.md";
    c.handle(MinutesDone{minutes});
    // A finished file is opened once, through the window system.
    EXPECT_THAT(ui.opened, ElementsAre(minutes));
    const auto lines = log_lines();
    EXPECT_THAT(std::vector(lines.end() - 3, lines.end()),
                ElementsAre("gerando a ata da última reunião...",
                            "aviso: ata não gerada: defina GEMINI_API_KEY no .env para gerar a ata",
                            "ata pronta: " + minutes.string()));
}

// Each bank belongs to one direction: target to the outbound, mine to the inbound. Both arrive in
// one event, but only those whose direction runs are installed, so the first event gives one
// installation although it carries two banks.
TEST_F(RunControllerTest, QuickPhrasesAreLoggedAndInstalledWhereTheirDirectionRuns) {
    auto target = std::make_shared<pipeline::PhraseBank>();
    auto mine = std::make_shared<pipeline::PhraseBank>();
    pipes.inbound = false;
    auto& c = make();
    EXPECT_EQ(c.handle(QuickPhrasesReady{"2 frases prontas em en; 0 frases prontas em pt-BR", target, mine}),
              LoopAction::Continue);
    EXPECT_THAT(log_lines(), ElementsAre("frases curtas: 2 frases prontas em en; 0 frases prontas em pt-BR"));
    ASSERT_EQ(pipes.banks.size(), 1u);
    EXPECT_EQ(pipes.banks[0].first, Direction::Outbound);
    EXPECT_EQ(pipes.banks[0].second, target);

    pipes.inbound = true;
    pipes.outbound = false;
    // The roles are swapped now: inbound runs, outbound does not, and the bank of the direction at
    // rest may be null.
    c.handle(QuickPhrasesReady{"x", nullptr, mine});
    ASSERT_EQ(pipes.banks.size(), 2u);
    EXPECT_EQ(pipes.banks[1].first, Direction::Inbound);
    EXPECT_EQ(pipes.banks[1].second, mine);
}

// Beside the result, a case gives the mute state before the test, which must be the same
// afterwards.
struct TestRunCase {
    std::string name;
    bool muted_before;
    TestDone done;
    std::string log_line;
    std::string shown;
};

// The base fixture takes no parameter, so the parameter interface is added beside it.
class TranslationTestRunTest : public RunControllerTest, public ::testing::WithParamInterface<TestRunCase> {};

TEST_P(TranslationTestRunTest, MutesTheCallWhileItRunsAndRestoresItAfter) {
    const auto& c = GetParam();
    pipes.muted[0] = c.muted_before;
    Config config;
    config.target_language = "es-ES";
    auto& run = make(config);
    run.handle(MenuEvent{MenuItem::Test});
    EXPECT_EQ(tests_started, 1);
    // The outbound is muted during the test, so the other side of the call does not hear it.
    EXPECT_TRUE(pipes.muted[0]);
    EXPECT_FALSE(pipes.muted[1]);
    // A second request while one is running is only logged. It must not store the mute state again
    // either: that is now true because of the test, and a call that was not muted would stay
    // silent afterwards.
    run.handle(MenuEvent{MenuItem::Test});
    EXPECT_EQ(tests_started, 1);
    EXPECT_TRUE(pipes.muted[0]);

    run.handle(c.done);
    // The earlier state is restored, not simply switched off: a user who was muted before stays
    // muted. This holds for a failed test too.
    EXPECT_EQ(pipes.muted[0], c.muted_before);
    EXPECT_THAT(log_lines(), ElementsAre("teste da tradução: fale depois do bipe, por 10 s",
                                         "o teste já está rodando", c.log_line));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], "Falandro — teste da tradução: " + c.shown);

    // Another test may start once the result is in.
    run.handle(MenuEvent{MenuItem::Test});
    EXPECT_EQ(tests_started, 2);
}

// The log and the message round differently: 840,400 microseconds are logged as 840 ms and shown
// as 0,8 s, with a decimal comma. A result without a delay is logged with a dash.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslationTestRunTest,
    ::testing::Values(
        TestRunCase{"Result", false,
                    TestDone{TranslationTestResult{"bom dia a todos", "good morning everyone",
                                                   std::chrono::microseconds(840'400)}},
                    "teste da tradução: atraso 840 ms",
                    "Atraso até ouvir a tradução: 0,8 s\n\nO motor entendeu:\n“bom dia a todos”\n\n"
                    "Tradução (es-ES):\n“good morning everyone”"},
        TestRunCase{"AlreadyMutedStaysMuted", true, TestDone{TranslationTestResult{"", "", std::nullopt}},
                    "teste da tradução: atraso —",
                    "Não chegou nenhuma fala ao motor. Confira o microfone e fale mais perto dele."},
        TestRunCase{"Error", false,
                    TestDone{std::unexpected(std::string("o motor não abriu: chave recusada"))},
                    "teste da tradução falhou: o motor não abriu: chave recusada",
                    "O teste não rodou: o motor não abriu: chave recusada"}),
    vesk::test::name_field);

// Follows one captions window through opening at start, closing from its page, reopening and
// closing from the menu. The text belongs to the controller and not to the window, so it survives
// while no window is open.
TEST_F(RunControllerTest, CaptionsOpenAtStartFollowThePipelinesAndTheItemClosesAndReopensThem) {
    Config config;
    config.captions = true;
    auto& c = make(config);
    c.on_loop_start();
    ASSERT_EQ(windows.specs.size(), 1U);
    EXPECT_EQ(windows.specs[0].title, "Falandro — Legendas");
    EXPECT_EQ(windows.specs[0].init_script,
              "window.CAPTIONS_LABELS = {\"mine\":\"pt-BR → en-US\",\"theirs\":\"en-US → pt-BR\"};");
    EXPECT_TRUE(ui.checks.at(static_cast<std::size_t>(MenuItem::Captions)));
    EXPECT_TRUE(c.menu()[MenuItem::Captions].checked);

    c.handle(from(Direction::Inbound, PipelineEvent::TranslatedText("bom dia")));
    c.handle(from(Direction::Outbound, PipelineEvent::VoicePlaying(true)));
    // One script per event, each made from the current state, so the newest one still holds the
    // earlier text.
    ASSERT_EQ(windows.scripts.size(), 2U);
    EXPECT_EQ(windows.scripts.back(), c.captions().state().update_script());
    EXPECT_NE(windows.scripts.back().find("bom dia"), std::string::npos);

    // The page's close button comes back through the loop and springs the item back.
    windows.specs[0].post({PageSignal::Kind::Message, R"({"cmd":"close"})", 0});
    // The page's message only posts an event. The window is closed later, when the loop handles
    // it, and not inside the window's own callback.
    ASSERT_EQ(posted.size(), 1U);
    ASSERT_TRUE(std::holds_alternative<CaptionsPageEvent>(posted[0]));
    EXPECT_EQ(c.handle(posted[0]), LoopAction::Continue);
    EXPECT_FALSE(c.captions().is_open());
    EXPECT_FALSE(ui.checks.at(static_cast<std::size_t>(MenuItem::Captions)));

    // What was said meanwhile shows as soon as the item opens the window again.
    c.handle(from(Direction::Inbound, PipelineEvent::TranslatedText(" a todos")));
    // No script is sent while the window is closed, but the words are still added to the state.
    EXPECT_EQ(windows.scripts.size(), 2U);
    c.handle(MenuEvent{MenuItem::Captions});
    ASSERT_EQ(windows.specs.size(), 2U);
    // Opening sends the full state at once, so the third script already holds both pieces joined.
    ASSERT_EQ(windows.scripts.size(), 3U);
    EXPECT_NE(windows.scripts.back().find("bom dia a todos"), std::string::npos);
    EXPECT_TRUE(ui.checks.at(static_cast<std::size_t>(MenuItem::Captions)));
    c.handle(MenuEvent{MenuItem::Captions});
    EXPECT_FALSE(c.captions().is_open());
    // One for each close: first the page's button, then the menu item.
    EXPECT_EQ(windows.destroyed, 2);
}

TEST_F(RunControllerTest, ADesktopThatDrawsTheCaptionsItselfGetsThemAndStillShowsTheSettingsPage) {
    test::CaptionsWindowRecord natives;
    // Set before make(), which leaves this dependency alone.
    deps.open_captions_window = test::native_opener(natives);
    Config config;
    config.captions = true;
    auto& c = make(config);
    c.on_loop_start();
    ASSERT_EQ(natives.options.size(), 1U);
    // The native opener takes the place of the web window, so the web factory must not be asked
    // for captions as well.
    EXPECT_THAT(windows.specs, ::testing::IsEmpty());
    EXPECT_TRUE(ui.checks.at(static_cast<std::size_t>(MenuItem::Captions)));
    c.handle(from(Direction::Inbound, PipelineEvent::TranslatedText("bom dia")));
    ASSERT_EQ(natives.shown.size(), 1U);
    EXPECT_EQ(natives.shown[0].theirs.translated, "bom dia");

    // The native window sends the same text as the web page's button, so both kinds close along
    // one path.
    natives.options[0].on_message(R"({"cmd":"close"})");
    ASSERT_EQ(posted.size(), 1U);
    c.handle(posted[0]);
    EXPECT_FALSE(c.captions().is_open());
    EXPECT_FALSE(ui.checks.at(static_cast<std::size_t>(MenuItem::Captions)));

    c.handle(MenuEvent{MenuItem::Settings});
    ASSERT_EQ(windows.specs.size(), 1U);
    EXPECT_NE(windows.specs[0].title, "Falandro — Legendas");
    // Opening the settings creates a web window and no second native one.
    EXPECT_EQ(natives.options.size(), 1U);
}

TEST_F(RunControllerTest, WithoutWindowsCaptionsSpringBackAndSettingsOpenTheFile) {
    desktop = false;
    Config config;
    config.captions = true;
    auto& c = make(config);
    c.on_loop_start();
    // The failed opening has to clear the check mark explicitly, or the menu would show captions
    // that are not there.
    EXPECT_FALSE(ui.checks.at(static_cast<std::size_t>(MenuItem::Captions)));
    c.handle(MenuEvent{MenuItem::Captions});
    EXPECT_FALSE(c.captions().is_open());
    EXPECT_FALSE(ui.checks.at(static_cast<std::size_t>(MenuItem::Captions)));
    c.handle(MenuEvent{MenuItem::Settings});
    // When no settings window can be opened, the configuration file itself is handed to the system
    // to open.
    EXPECT_THAT(ui.opened, ElementsAre(config_path));
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 3U);
    // Only the prefix of a warning is compared, and for the settings also the closing words that
    // name the file opened instead. The reason in between is left open.
    EXPECT_TRUE(lines[lines.size() - 3].starts_with("aviso: ")) << lines[lines.size() - 3];
    EXPECT_TRUE(lines.back().starts_with("aviso: ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("; abrindo o config.toml")) << lines.back();
}

// The second choice of the item brings the existing window forward: one window was created and one
// presented. Messages from its page come back as posted events, as they do for the captions.
TEST_F(RunControllerTest, SettingsItemOpensOneWindowWhosePageTalksThroughTheLoop) {
    auto& c = make();
    c.on_loop_start();
    c.handle(MenuEvent{MenuItem::Settings});
    c.handle(MenuEvent{MenuItem::Settings});
    ASSERT_EQ(windows.specs.size(), 1U);
    EXPECT_EQ(windows.specs[0].title, "Falandro — Configurações");
    EXPECT_EQ(windows.presented, 1);

    // Job results reach the open page, and the found update also changes the tooltip.
    UpdateManifest manifest{"0.2.0", "https://falandro.app/novidades", "https://falandro.app/f.deb", "ab12"};
    c.handle(JobEvent{UpdateCheckEvent{std::optional(manifest)}});
    c.handle(JobEvent{UpdateProgressEvent{42.4f}});
    // The order matters: the offer comes first, then the status text for the same event, then the
    // progress of the second event.
    EXPECT_THAT(
        windows.scripts,
        ElementsAre(settings_script::update_available(UpdateOffer{manifest.version, manifest.notes_url,
                                                                  manifest.download_url, manifest.sha256}),
                    settings_script::status(true, "Há uma versão nova disponível."),
                    settings_script::progress(42.4f)));
    EXPECT_EQ(ui.tooltips.back(), "Falandro — atualização disponível");

    // A save that asks for the restart leaves the loop with one.
    windows.specs[0].post({PageSignal::Kind::Message,
                           R"({"cmd":"save","config":{"target_language":"es-ES"},"restart":true})", 0});
    ASSERT_EQ(posted.size(), 1U);
    ASSERT_TRUE(std::holds_alternative<SettingsPageEvent>(posted[0]));
    // The page asked for a restart along with the save, so handling the message both writes the
    // file and ends the loop. Without that answer the new language would be stored but not used by
    // this run.
    EXPECT_EQ(c.handle(posted[0]), LoopAction::Restart);
    EXPECT_EQ(load_config(config_path).value().target_language, "es-ES");
    c.leave(LoopAction::Restart);
    // leave() also closes the settings window, before the process is replaced.
    EXPECT_FALSE(c.settings().is_open());
    EXPECT_EQ(windows.destroyed, 1);
    EXPECT_THAT(restarts, ElementsAre(config_path));
}

// With the headphones unknown the request is dropped before anything happens: no test starts, the
// call is not muted and nothing is logged.
TEST_F(RunControllerTest, TranslationTestNeedsHeadphones) {
    headphones_known = false;
    auto& c = make();
    c.handle(MenuEvent{MenuItem::Test});
    EXPECT_EQ(tests_started, 0);
    EXPECT_FALSE(pipes.muted[0]);
    EXPECT_THAT(log_lines(), IsEmpty());
}

struct ResultTextCase {
    const char* name;
    TranslationTestResult result;
    std::string expected;
};

// Checks the message text alone, without a controller.
class TranslationTestTextTest : public ::testing::TestWithParam<ResultTextCase> {};

TEST_P(TranslationTestTextTest, ShowsDelayHeardAndTranslated) {
    EXPECT_EQ(translation_test_text(GetParam().result, "en-US"), GetParam().expected);
}

// The advice about the microphone appears only when the delay and both texts are missing.
// Otherwise each missing text becomes a dash, and a missing delay gets its own words. Seconds are
// rounded to one decimal: 12,360,000 microseconds give 12,4 and 40,000 give 0,0, which still
// counts as a measured delay.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslationTestTextTest,
    ::testing::Values(
        ResultTextCase{"NothingHeard",
                       {"", "", std::nullopt},
                       "Não chegou nenhuma fala ao motor. Confira o microfone e fale mais perto dele."},
        ResultTextCase{
            "HeardWithoutTranslation",
            {"olá", "", std::nullopt},
            "Atraso até ouvir a tradução: sem tradução no tempo do teste\n\nO motor entendeu:\n“olá”"
            "\n\nTradução (en-US):\n—"},
        ResultTextCase{"DelayWithoutTexts",
                       {"", "", std::chrono::microseconds(12'360'000)},
                       "Atraso até ouvir a tradução: 12,4 s\n\nO motor entendeu:\n—\n\nTradução (en-US):\n—"},
        ResultTextCase{
            "TranslationAfterAShortDelay",
            {"", "hello", std::chrono::microseconds(40'000)},
            "Atraso até ouvir a tradução: 0,0 s\n\nO motor entendeu:\n—\n\nTradução (en-US):\n“hello”"}),
    vesk::test::name_field);

}  // namespace
}  // namespace vesk::app
