// Command-line flags made from the configuration's field descriptors.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/config/flags.hpp"
#include "config_test_util.hpp"

namespace norvane::agent {
namespace {

using testing::ScopedEnv;

// A command with the configuration flags, as the command line builds it.
struct Command {
  CLI::App app{"test"};
  FlagRegistry registry;
  explicit Command() {
    Config c;
    DevelopmentConfig d;
    EXPECT_TRUE(CommandFlagFromStructTags(c, app, registry));
    EXPECT_TRUE(CommandFlagFromStructTags(&d, app, registry));
  }
  void Parse(std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  }
  const FlagStorage& Value(const std::string& name) { return *registry.Find(name)->storage; }
};

TEST(Flags, KindsAndDefaults) {
  Command cmd;
  struct Case {
    const char* name;
    FlagKind kind;
    const char* default_text;
    const char* value_text;
  };
  const std::vector<Case> cases = {
      {"id", FlagKind::kInt64, "0", "0"},
      {"root", FlagKind::kString, "", ""},
      {"follow_links", FlagKind::kBool, "false", "false"},
      {"private_key", FlagKind::kString, "", ""},
      {"prefer_protocol", FlagKind::kString, "udp", "udp"},
      {"dns", FlagKind::kString, "auto", "auto"},
      {"log_level", FlagKind::kString, "info", "info"},
      {"log_file", FlagKind::kString, "norvane-agent.log", "norvane-agent.log"},
      {"max_concurrent_jobs", FlagKind::kInt, "0", "0"},
      {"installed_at", FlagKind::kString, "", ""},
      {"graceful_shutdown_timeout", FlagKind::kInt, "15", "15"},
      {"environment", FlagKind::kString, "production", "production"},
      {"custom_addrinfo", FlagKind::kStringList, "[]", "[]"},
      {"public_listener_port", FlagKind::kInt, "0", "0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const FlagInfo* info = cmd.registry.Find(tc.name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->kind, tc.kind);
    EXPECT_EQ(info->default_text, tc.default_text);
    EXPECT_EQ(info->storage->Text(), tc.value_text);
  }
  // Fields without a key have no flag.
  for (const char* none : {"config_loaded_path", "patch_version", "environment_str", "", "development"})
    EXPECT_EQ(cmd.registry.Find(none), nullptr) << none;
  EXPECT_EQ(cmd.registry.Flags().size(), 31u);  // 22 configuration and 9 development flags
}

TEST(Flags, ParsingFillsTheSharedStorage) {
  Command cmd;
  cmd.Parse({"--id", "9007199254740993", "--follow-links", "--graceful_shutdown_timeout", "20", "--log-file",
             "/tmp/a.log", "--custom_addrinfo", "a,b", "--custom-addrinfo", "c", "--dns=doh", "--log_compliance=false",
             "--environment", "staging"});
  EXPECT_EQ(cmd.Value("id").i64, 9007199254740993);
  EXPECT_TRUE(cmd.Value("follow_links").b);
  EXPECT_EQ(cmd.Value("graceful_shutdown_timeout").i, 20);
  EXPECT_EQ(cmd.Value("log_file").s, "/tmp/a.log");
  EXPECT_EQ(cmd.Value("custom_addrinfo").list, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cmd.Value("custom_addrinfo").Text(), "[a,b,c]");
  EXPECT_EQ(cmd.Value("custom_addrinfo").ToJSON(), boost::json::parse(R"(["a","b","c"])"));
  EXPECT_EQ(cmd.Value("dns").s, "doh");
  EXPECT_FALSE(cmd.Value("log_compliance").b);
  EXPECT_EQ(cmd.Value("environment").s, "staging");  // hidden, still accepted

  for (const char* given : {"id", "follow_links", "log_file", "custom_addrinfo", "log_compliance", "environment"})
    EXPECT_TRUE(FlagChanged(cmd.app, given)) << given;
  for (const char* not_given : {"root", "log_level", "max_concurrent_jobs", "no_such_flag"})
    EXPECT_FALSE(FlagChanged(cmd.app, not_given)) << not_given;

  // Options are listed, not enforced.
  Command other;
  other.Parse({"--dns", "carrier-pigeon"});
  EXPECT_EQ(other.Value("dns").s, "carrier-pigeon");
  EXPECT_EQ(other.registry.Find("dns")->annotations.at("enum"), (std::vector<std::string>{"auto", "doh", "system"}));
  EXPECT_FALSE(other.registry.Find("root")->annotations.contains("enum"));

  // Bad numbers are parse errors.
  Command bad;
  EXPECT_THROW(bad.Parse({"--graceful_shutdown_timeout", "soon"}), CLI::ParseError);
}

TEST(Flags, HelpTextsAndHiddenInternalFlags) {
  for (const char* shown : {"", "1"}) {
    SCOPED_TRACE(shown);
    ScopedEnv env("INTERNAL_FLAGS", *shown ? shown : nullptr);
    Command cmd;
    std::string help = cmd.app.help();
    EXPECT_NE(help.find("DNS lookup method [auto,doh,system]"), std::string::npos) << help;
    EXPECT_NE(help.find("--log_file"), std::string::npos);
    EXPECT_EQ(help.find("--log-file"), std::string::npos);  // one spelling in help
    EXPECT_NE(help.find("--graceful_shutdown_timeout"), std::string::npos);
    EXPECT_NE(help.find("* 2000 requests/day: '2000-D'"), std::string::npos);
    for (const char* internal : {"--installed_at", "--environment", "--custom_addrinfo", "--generate_jwt"})
      EXPECT_EQ(help.find(internal) != std::string::npos, *shown != '\0') << internal;
    EXPECT_EQ(cmd.app.get_option("--graceful_shutdown_timeout")->get_description(), "");
    EXPECT_EQ(cmd.app.get_option("--graceful_shutdown_timeout")->get_default_str(), "15");
    EXPECT_EQ(cmd.app.get_option("--dns")->get_default_str(), "auto");
  }
}

TEST(Flags, SharedStorageAcrossCommandsResetsToDefaults) {
  CLI::App root{"norvane-agent"};
  FlagRegistry registry;
  CLI::App* start = root.add_subcommand("start");
  CLI::App* install = root.add_subcommand("install");
  Config c;
  ASSERT_TRUE(CommandFlagFromStructTags(c, *start, registry));
  registry.Find("log_level")->storage->s = "debug";
  registry.Find("max_concurrent_jobs")->storage->i = 3;
  ASSERT_TRUE(CommandFlagFromStructTags(c, *install, registry));
  EXPECT_EQ(registry.Find("log_level")->storage->s, "info");
  EXPECT_EQ(registry.Find("max_concurrent_jobs")->storage->i, 0);

  root.parse(std::vector<std::string>{"warn", "--log_level", "install"});
  EXPECT_EQ(registry.Find("log_level")->storage->s, "warn");
  EXPECT_TRUE(FlagChanged(*install, "log_level"));
  EXPECT_FALSE(FlagChanged(*start, "log_level"));
}

TEST(Flags, WhatIsNotARecord) {
  CLI::App app;
  FlagRegistry registry;
  const Config* none = nullptr;
  EXPECT_TRUE(CommandFlagFromStructTags(none, app, registry));
  EXPECT_TRUE(registry.Flags().empty());
  auto r = CommandFlagFromStructTags(42, app, registry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provided value is not a struct or a pointer to a struct");

  // Registering the same record twice on one command is reported, not thrown.
  Config c;
  ASSERT_TRUE(CommandFlagFromStructTags(c, app, registry));
  r = CommandFlagFromStructTags(c, app, registry);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to register flag id")) << r.error().Message();
}

struct Outer {
  struct Inner {
    std::string mode;
    int depth = 0;
    static constexpr auto Fields() {
      return std::make_tuple(utils::Field("mode", &Inner::mode, {.def = "fast"}),
                             utils::Field("depth", &Inner::depth, {.def = "two"}));
    }
  };
  std::string name;
  std::shared_ptr<Inner> inner;
  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("name", &Outer::name), utils::Field("inner", &Outer::inner));
  }
};

TEST(Flags, NestedRecordsBecomeFlagsOfTheSameCommand) {
  CLI::App app;
  FlagRegistry registry;
  ASSERT_TRUE(CommandFlagFromStructTags(Outer{}, app, registry));
  ASSERT_NE(registry.Find("mode"), nullptr);
  EXPECT_EQ(registry.Find("mode")->storage->s, "fast");
  EXPECT_EQ(registry.Find("depth")->default_text, "0");  // not a number: 0
  EXPECT_EQ(registry.Find("inner"), nullptr);
}

}  // namespace
}  // namespace norvane::agent
