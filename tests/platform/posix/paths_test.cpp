/*
 * Checks which environment variables decide the configuration, legacy and local data paths, and
 * that the running program's folder is found. The path tests overwrite the variables through
 * EnvScope, call the path functions and compare the results. The scope's destructor then puts the
 * environment back, even when a failed assertion ends a test early. The environment belongs to the
 * whole process, so without this one test's values would reach the next.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "common/env.h"
#include "support/case_name.h"

namespace vesk::platform {
namespace {

// Sets variables for one test and puts the previous values back.
class EnvScope {
  public:
    void set(const std::string& name, std::optional<std::string> value) {
        saved_.emplace_back(name, env::get(name));
        // No value removes the variable, while an empty string sets it blank; the cases below use
        // both.
        value ? env::set(name, *value) : env::unset(name);
    }
    ~EnvScope() {
        // Newest first, so a variable set twice ends at its first saved value: LOCALAPPDATA goes
        // back to "/lad", then to what it held before the test. The other order would leave "/lad"
        // behind.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->second ? env::set(it->first, *it->second) : env::unset(it->first);
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct PathCase {
    std::string name;
    std::optional<std::string> appdata;
    std::optional<std::string> xdg_config;
    std::optional<std::string> home;
    std::string expected_config;  // default configuration path
    std::optional<std::string> expected_legacy;
};

class ConfigLocation : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConfigLocation, FollowsAppdataThenXdgThenHome) {
    const auto& c = GetParam();
    EnvScope scope;
    // Each case sets or removes all three, so the values of the machine running the test cannot
    // decide the result.
    scope.set("APPDATA", c.appdata);
    scope.set("XDG_CONFIG_HOME", c.xdg_config);
    scope.set("HOME", c.home);
    EXPECT_EQ(app::default_config_path().string(), c.expected_config);
    const auto legacy = app::legacy_config_path();
    EXPECT_EQ(legacy ? std::optional(legacy->string()) : std::nullopt, c.expected_legacy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLocation,
    ::testing::Values(PathCase{"AppdataFirst", "/ad", "/xdg", "/home/u", "/ad/Falandro/config.toml",
                               "/ad/VESK/vesk.toml"},
                      PathCase{"XdgWithoutAppdata", std::nullopt, "/xdg", "/home/u",
                               "/xdg/Falandro/config.toml", "/xdg/VESK/vesk.toml"},
                      PathCase{"HomeWhenAppdataIsBlankAndXdgRelative", "", "relativo", "/home/u",
                               "/home/u/.config/Falandro/config.toml", "/home/u/.config/VESK/vesk.toml"},
                      PathCase{"HomeWhenNeitherIsSet", std::nullopt, std::nullopt, "/home/u",
                               "/home/u/.config/Falandro/config.toml", "/home/u/.config/VESK/vesk.toml"}),
    vesk::test::name_field);

TEST(LocalData, FollowsLocalAppdataThenXdgData) {
    EnvScope scope;
    scope.set("LOCALAPPDATA", "/lad");
    EXPECT_EQ(local_data_dir(), std::filesystem::path("/lad"));
    scope.set("LOCALAPPDATA", std::nullopt);
    scope.set("XDG_DATA_HOME", "/xd");
    EXPECT_EQ(local_data_dir(), std::filesystem::path("/xd"));
    scope.set("XDG_DATA_HOME", std::nullopt);
    scope.set("HOME", "/h");
    EXPECT_EQ(local_data_dir(), std::filesystem::path("/h/.local/share"));
}

TEST(ExecutableDir, IsTheFolderOfThisTestProgram) {
    const auto dir = executable_dir();
    // Must stop here on failure, since the next line dereferences dir.
    ASSERT_TRUE(dir);
    EXPECT_TRUE(std::filesystem::exists(*dir / "platform_tests"));
}

}  // namespace
}  // namespace vesk::platform
