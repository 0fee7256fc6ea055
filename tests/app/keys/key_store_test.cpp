/*
 * Checks the protected file that holds the API keys and how its contents reach the running
 * program. set_keys merges a change into the file and passes the stored values to key_source,
 * load_into_key_source passes them on at start-up, and clear_keys removes them from both places.
 * The keyring, key_source and the environment are shared by the whole process. The fixture
 * therefore starts a private keyring before a store is used and resets key_source around each of
 * its tests, while tests that set variables unset them.
 */
#include "app/keys/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/keys/key_source.h"
#include "common/env.h"
#include "support/case_name.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

using test::read_text;
using test::TempDir;
using Keys = KeyStore::Keys;

// A file can be read only with the options it was written with; a store with another name finds
// nothing in it.
const platform::ProtectOptions kTestKey{"falandro-testes"};

class KeyStoreTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test of this fixture goes on
    // without its keyring.
    void SetUp() override {
        const auto error = test::start_private_keyring();
        ASSERT_FALSE(error) << *error;
        key_source::reset();
    }
    void TearDown() override { key_source::reset(); }

    TempDir dir;
    // The Falandro folder does not exist yet; the first successful set_keys has to create it.
    std::filesystem::path file = dir / "Falandro/secrets.bin";
    KeyStore store{file, kTestKey};
};

// For the two optional values, no value leaves that key alone, while an empty or blank text
// removes it.
struct SetCase {
    const char* name;
    Keys before;
    std::optional<std::string> gemini;
    std::optional<std::string> openai;
    Keys after;  // empty: the file is gone
};

// The parameter comes through WithParamInterface because TestWithParam would bring in a second
// Test base beside the fixture's.
class KeyStoreSet : public KeyStoreTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(KeyStoreSet, UpdatesOnlyWhatWasGiven) {
    const SetCase& c = GetParam();
    // The starting state is written through set_keys as well and then read back, so a broken start
    // is not mistaken for a broken update. With an empty start there is no file at all.
    if (!c.before.empty()) {
        ASSERT_TRUE(store.set_keys(c.before.contains("GEMINI_API_KEY") ? c.before.at("GEMINI_API_KEY")
                                                                       : std::optional<std::string>(),
                                   c.before.contains("OPENAI_API_KEY") ? c.before.at("OPENAI_API_KEY")
                                                                       : std::optional<std::string>()));
        ASSERT_EQ(store.read(), c.before);
    }
    const auto result = store.set_keys(c.gemini, c.openai);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(store.read(), c.after);
    // When no key is left, the file itself goes, instead of staying behind with an empty object.
    EXPECT_EQ(std::filesystem::exists(file), !c.after.empty());
    const StoredKeys stored = store.stored();
    EXPECT_EQ(stored.gemini, c.after.contains("GEMINI_API_KEY"));
    EXPECT_EQ(stored.openai, c.after.contains("OPENAI_API_KEY"));
    // What is stored is what the run now reads, never the environment.
    for (const auto& [name, value] : c.after) {
        // Only keys that are still stored are looked up, since a removed one may keep its value
        // for the rest of the run.
        EXPECT_EQ(key_source::get(name), value);
    }
}

// Values are trimmed before anything else is decided: " g-1 " is stored as "g-1", and three spaces
// become empty and so remove the key.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyStoreSet,
    ::testing::Values(
        SetCase{"both_new", {}, " g-1 ", "\to-1\n", {{"GEMINI_API_KEY", "g-1"}, {"OPENAI_API_KEY", "o-1"}}},
        SetCase{"only_openai_keeps_gemini",
                {{"GEMINI_API_KEY", "g-1"}},
                std::nullopt,
                "o-2",
                {{"GEMINI_API_KEY", "g-1"}, {"OPENAI_API_KEY", "o-2"}}},
        SetCase{"spaces_remove_gemini",
                {{"GEMINI_API_KEY", "g-1"}, {"OPENAI_API_KEY", "o-1"}},
                "   ",
                std::nullopt,
                {{"OPENAI_API_KEY", "o-1"}}},
        SetCase{"last_key_removed_deletes_the_file", {{"GEMINI_API_KEY", "g-1"}}, "  ", std::nullopt, {}},
        SetCase{"nothing_given_changes_nothing",
                {{"OPENAI_API_KEY", "o-1"}},
                std::nullopt,
                std::nullopt,
                {{"OPENAI_API_KEY", "o-1"}}},
        SetCase{"replaces_with_the_trimmed_value",
                {{"OPENAI_API_KEY", "o-1"}},
                std::nullopt,
                "  o-novo  ",
                {{"OPENAI_API_KEY", "o-novo"}}},
        SetCase{"empty_store_removing_stays_empty", {}, "", "", {}}),
    vesk::test::name_field);

TEST_F(KeyStoreTest, FileIsPrivateAndNeverHoldsAKeyInClear) {
    const std::string gemini = "AIzaSy-chave-gemini-de-teste";
    const std::string openai = "sk-proj-chave-openai-de-teste";
    ASSERT_TRUE(store.set_keys(gemini, openai));
    const std::string bytes = read_text(file);
    ASSERT_FALSE(bytes.empty());
    // The word "chave" is in both keys, so a readable fragment would be found too. The variable
    // names must be hidden as well.
    for (const std::string& needle : {gemini, openai, std::string("chave"), std::string("GEMINI_API_KEY"),
                                      std::string("OPENAI_API_KEY")}) {
        EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    // A file that was readable by others before is replaced by a private one.
    ::chmod(file.c_str(), 0644);
    // Giving one key still rewrites the whole file, so its mode is put right whichever key
    // changes.
    ASSERT_TRUE(store.set_keys(std::nullopt, "sk-outra"));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyStoreTest, UnreadableStoresCountAsEmpty) {
    ASSERT_TRUE(store.set_keys("g", "o"));
    const std::string good = read_text(file);
    // Written under another user's key, damaged, or not this format at all.
    const KeyStore other_user(file, platform::ProtectOptions{"falandro-outro-usuario"});
    // A file that cannot be opened with these options gives an empty result and no error, as a
    // missing file does.
    EXPECT_TRUE(other_user.read().empty());
    EXPECT_FALSE(other_user.stored().gemini);
    // One byte short, plain JSON, and empty. The plain JSON is well formed and names a real key,
    // yet it is not accepted in place of the protected format.
    for (const std::string& bad :
         {good.substr(0, good.size() - 1), std::string("{\"OPENAI_API_KEY\":\"sk\"}"), std::string()}) {
        test::write_text(file, bad);
        EXPECT_TRUE(store.read().empty());
    }
    // Setting on top of an unreadable store starts from nothing.
    ASSERT_TRUE(store.set_keys(std::nullopt, "o-2"));
    // The Gemini key from the first call is gone, since the merge found nothing it could read.
    EXPECT_EQ(store.read(), (Keys{{"OPENAI_API_KEY", "o-2"}}));
}

TEST_F(KeyStoreTest, StoredKeysIgnoreTheEnvironment) {
    env::set("GEMINI_API_KEY", "so-no-ambiente");
    // The settings look only at the file, so a key found in the environment is not reported as
    // stored.
    const StoredKeys stored = store.stored();
    EXPECT_FALSE(stored.gemini);
    EXPECT_FALSE(stored.openai);
    env::unset("GEMINI_API_KEY");
}

TEST_F(KeyStoreTest, ClearRemovesTheFileAndBothKeysWhateverTheirSource) {
    env::set("GEMINI_API_KEY", "do-ambiente");
    env::set_from_dotenv("OPENAI_API_KEY", "do-dotenv");
    ASSERT_TRUE(store.set_keys(std::nullopt, "guardada"));
    // The stored key hides the one from .env. The Gemini key was not given to set_keys and still
    // comes from the environment.
    EXPECT_EQ(key_source::get("OPENAI_API_KEY"), "guardada");
    EXPECT_EQ(key_source::get("GEMINI_API_KEY"), "do-ambiente");
    ASSERT_TRUE(store.clear_keys());
    EXPECT_FALSE(std::filesystem::exists(file));
    // Clearing goes further than removing one key: for this run it also hides a key that was never
    // in the file.
    EXPECT_FALSE(key_source::get("GEMINI_API_KEY"));
    EXPECT_FALSE(key_source::get("OPENAI_API_KEY"));
    // Clearing an empty store is fine too.
    EXPECT_TRUE(store.clear_keys());
    env::unset("GEMINI_API_KEY");
    env::unset("OPENAI_API_KEY");
}

TEST_F(KeyStoreTest, RemovingAStoredKeyLeavesTheRunsOtherSources) {
    env::set("GEMINI_API_KEY", "do-ambiente");
    ASSERT_TRUE(store.set_keys("guardada", std::nullopt));
    EXPECT_EQ(key_source::get("GEMINI_API_KEY"), "guardada");
    // Loading a store only ever sets keys; one removed from it keeps the value it had this run.
    ASSERT_TRUE(store.set_keys(" ", "o"));
    // The blank value removed the key from the file, but key_source keeps the copy it got earlier
    // and does not fall back to "do-ambiente".
    EXPECT_EQ(key_source::get("GEMINI_API_KEY"), "guardada");
    env::unset("GEMINI_API_KEY");
}

TEST(KeyStoreWithoutFolder, SetAndClearSayWhyAndReadsAreEmpty) {
    // No path stands for a system that offers no configuration folder. Writing must then explain
    // itself, while reading acts as for an empty store.
    const KeyStore store(std::nullopt);
    EXPECT_EQ(store.set_keys("g", "o").error(), "pasta de configuração do usuário indisponível");
    EXPECT_EQ(store.clear_keys().error(), "pasta de configuração do usuário indisponível");
    EXPECT_TRUE(store.read().empty());
    EXPECT_FALSE(store.stored().openai);
}

TEST(KeyStoreText, CompactSortedJsonAndAStrictReader) {
    // The keys come out in sorted order whatever order they were given in, and a quote inside a
    // value is escaped.
    EXPECT_EQ(render_keys({{"OPENAI_API_KEY", "o\"1"}, {"GEMINI_API_KEY", "g"}}),
              R"({"GEMINI_API_KEY":"g","OPENAI_API_KEY":"o\"1"})");
    EXPECT_EQ(render_keys({}), "{}");
    // White space around the object is allowed, and an empty value is kept: the parser leaves the
    // rule about blank keys to set_keys.
    EXPECT_EQ(parse_keys(" {\"A\":\"1\", \"B\":\"\"} \n\t"), (Keys{{"A", "1"}, {"B", ""}}));
    // Anything but a single object of string values is refused, including text after the object
    // and one that is cut short.
    for (const char* bad :
         {"", "[]", "\"x\"", "{\"A\":1}", "{\"A\":null}", "{\"A\":\"1\"} x", "{\"A\":\"1\"", "{}{}"}) {
        EXPECT_FALSE(parse_keys(bad)) << bad;
    }
}

TEST_F(KeyStoreTest, StoreBeatsTheEnvironmentAndDotenvAtStart) {
    ASSERT_TRUE(store.set_keys("g-guardada", "o-guardada"));
    // set_keys has already filled key_source, so without this reset the checks below would pass
    // even if loading did nothing.
    key_source::reset();
    env::set("GEMINI_API_KEY", "g-do-ambiente");
    env::set_from_dotenv("OPENAI_API_KEY", "o-do-dotenv");
    EXPECT_EQ(key_source::get("OPENAI_API_KEY"), "o-do-dotenv");
    store.load_into_key_source();
    EXPECT_EQ(key_source::get("GEMINI_API_KEY"), "g-guardada");
    EXPECT_EQ(key_source::get("OPENAI_API_KEY"), "o-guardada");
    // The environment itself is left as it was: processes started later inherit no stored key.
    EXPECT_EQ(env::get_from_process("GEMINI_API_KEY"), "g-do-ambiente");
    // A key from .env is kept apart from the process environment, so it is missing here although
    // key_source found it.
    EXPECT_FALSE(env::get_from_process("OPENAI_API_KEY"));
    env::unset("GEMINI_API_KEY");
    env::unset("OPENAI_API_KEY");
}

// Start-up reads the store in a process that already runs threads (WebKit starts one before main): the
// keys still arrive, and nothing needs the environment to change.
TEST(KeyStoreStart, LoadsTheStoreInAProcessThatRunsThreads) {
    // Started before the fork so that the child and this process use the same keyring.
    const auto error = test::start_private_keyring();
    ASSERT_FALSE(error) << *error;
    TempDir dir;
    const auto file = dir / "Falandro/secrets.bin";
    // Written by another process, as a previous run would have, so this one must ask the service.
    const pid_t writer = ::fork();
    // The child must end here, or it would run the rest of the test a second time. _exit also
    // skips the exit handlers and output buffers it copied from its parent.
    if (writer == 0) {
        ::_exit(KeyStore(file, kTestKey).set_keys("g-guardada", std::nullopt) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::atomic<bool> stop{false};
    // Started only after the fork: a child forked from a process with several threads gets just
    // the calling one, and locks held by the others would stay locked in it.
    std::thread busy([&stop] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The child filled only its own copy of key_source. The reset removes what earlier tests in
    // this process may have left.
    key_source::reset();
    KeyStore(file, kTestKey).load_into_key_source();
    stop = true;
    busy.join();
    EXPECT_EQ(key_source::get("GEMINI_API_KEY"), "g-guardada");
    EXPECT_FALSE(env::get_from_process("GEMINI_API_KEY"));
    key_source::reset();
}

}  // namespace
}  // namespace vesk::app
