/*
 * Checks how argument lists become options by calling ParseOptions, Usage and VersionLine
 * directly, without starting a process. The process tests check the version line and some of the
 * error and usage text again through the executable.
 */
#include "main/options.h"

#include <gtest/gtest.h>

using namespace pelorix::hubmain;

TEST(Options, FormsOfValuesAndSwitches) {
  // One dash or two mean the same. A value follows "=" or comes as the next argument, while a
  // switch takes its value after "=", so "stop" is a plain word that ends parsing.
  auto o = ParseOptions({"--listen=:9000", "-data", "/tmp/x", "-demo", "--headless=true", "-web=false", "stop", "-service"});
  ASSERT_EQ(o.kind, ParseOutcome::Run);
  EXPECT_EQ(o.options.Listen, ":9000");
  EXPECT_EQ(o.options.Data, "/tmp/x");
  EXPECT_TRUE(o.options.Demo);
  EXPECT_TRUE(o.options.Headless);
  EXPECT_FALSE(o.options.Web);
  EXPECT_FALSE(o.options.Service) << "parsing stops at the first non-option";
}

TEST(Options, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, ParseOutcome::Help, "Usage of pelorix-hub:"},
      {{"--help"}, ParseOutcome::Help, "Usage of pelorix-hub:"},
      {{"-nosuch"}, ParseOutcome::Error, "flag provided but not defined: -nosuch"},
      {{"-listen"}, ParseOutcome::Error, "flag needs an argument: -listen"},
      {{"-demo=maybe"}, ParseOutcome::Error, "invalid boolean value \"maybe\" for -demo: parse error"},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions(c.args);
    EXPECT_EQ(o.kind, c.kind) << c.args[0];
    EXPECT_EQ(o.message.substr(0, o.message.find('\n')), c.firstLine);
    // Errors carry the option list after their first line, so one entry of that list must be found
    // too.
    if (c.kind == ParseOutcome::Error) EXPECT_NE(o.message.find("  -listen string\n"), std::string::npos);
  }
  EXPECT_NE(Usage().find("Network address for Shared Scan Queue Hub (default from config or 0.0.0.0:8787)"),
            std::string::npos);
}

TEST(Options, VersionLine) {
  EXPECT_EQ(VersionLine(), "Pelorix Hub v1.3.4 (af21c04, 2026-12-22T11:54:55Z)");
}
