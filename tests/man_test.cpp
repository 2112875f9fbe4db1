// The manual pages against the programs: every option of a usage screen has
// its entry, and every message and exit status is described.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

// The page with its font changes taken out, so text reads as it renders.
static std::string ManPage(const std::string& name)
{
    const std::string page = ReadFile(std::string(ORVIK_SOURCE_DIR) + "/man/" + name + ".1");
    return std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
}

// The option words of a usage screen: "     /x     text".
static std::vector<std::string> UsageOptions(const std::string& program)
{
    const RunResult r = RunProgram(program, {}, MakeScratchDir());
    std::vector<std::string> options;
    const std::regex line(R"(\n     (/[a-z])  )");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line);
         it != std::sregex_iterator(); ++it) {
        options.push_back((*it)[1]);
    }
    return options;
}

TEST(ManPages, DescribeEveryOptionMessageAndExitStatus)
{
    struct Page {
        std::string name;
        std::string program;
        std::vector<std::string> options;
        std::vector<std::string> messages;
    };
    const std::vector<Page> pages = {
        {"orvik", OrvikPath(), {"/a", "/n", "/s", "/l"}, {"open", "read", "write"}},
        {"orvikpak",
         OrvikpakPath(),
         {"/c", "/r", "/v", "/t", "/u", "/d"},
         {"open", "read", "pack", "replace", "write"}},
    };
    for (const Page& p : pages) {
        const std::string page = ManPage(p.name);
        EXPECT_EQ(UsageOptions(p.program), p.options) << p.name;
        for (const std::string& option : p.options) {
            // An entry of the OPTIONS list: a tag line, then its text.
            EXPECT_TRUE(std::regex_search(page, std::regex("\\.TP\n\\.BI? " + option + "[ \n]")))
                << p.name << " " << option;
        }
        for (const std::string& what : p.messages) {
            EXPECT_NE(page.find(".BI \"ERROR: Can't " + what + " \""), std::string::npos)
                << p.name << " " << what;
        }
        for (const char* status : {"0", "1", "2"}) {
            EXPECT_NE(page.find(std::string(".TP\n.B ") + status + "\n"), std::string::npos)
                << p.name << " exit status " << status;
        }
    }
}
