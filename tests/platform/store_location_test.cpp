/*
 * Checks which source decides the path of the store file: the option, then POSTBOX_STORE, then
 * XDG_CONFIG_HOME, then HOME. Each row sets all three variables through guards that put them back
 * when the row ends, so the environment of the machine running the test can't affect the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/store_location.h"

using namespace postbox;

namespace {

// Sets (or, with none, unsets) an environment variable for one test and puts it back afterwards.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, std::optional<std::string> value) : name_(name)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv(name))
            previous_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used below
    // do.
    const char* name_;
    std::optional<std::string> previous_;
};

// In the optional fields no value means the variable is unset, while an empty string means it is
// set but empty.
struct LocationCase {
    const char* what;
    std::string option;
    std::optional<std::string> store, xdg, home;
    std::string expected;
};

}  // namespace

TEST(StoreLocation, OptionThenEnvironmentThenXdgThenHome)
{
    // The option and POSTBOX_STORE name the file itself and are used unchanged. The other two name
    // folders, to which the rest of the path is added.
    const LocationCase cases[] = {
        {"option wins", "/opt/s.sqlite", "/env/s.sqlite", "/xdg", "/home/u", "/opt/s.sqlite"},
        {"POSTBOX_STORE", "", "/env/s.sqlite", "/xdg", "/home/u", "/env/s.sqlite"},
        {"XDG_CONFIG_HOME", "", std::nullopt, "/xdg", "/home/u", "/xdg/wendmoor-postbox/store.sqlite"},
        {"empty POSTBOX_STORE counts as unset", "", "", "/xdg", "/home/u",
         "/xdg/wendmoor-postbox/store.sqlite"},
        {"HOME fallback", "", std::nullopt, std::nullopt, "/home/u",
         "/home/u/.config/wendmoor-postbox/store.sqlite"},
        {"empty XDG_CONFIG_HOME counts as unset", "", std::nullopt, "", "/home/u",
         "/home/u/.config/wendmoor-postbox/store.sqlite"},
    };
    for (const auto& c : cases) {
        EnvironmentVariable store("POSTBOX_STORE", c.store);
        EnvironmentVariable xdg("XDG_CONFIG_HOME", c.xdg);
        EnvironmentVariable home("HOME", c.home);
        EXPECT_EQ(resolveStorePath(c.option), c.expected) << c.what;
    }
}
