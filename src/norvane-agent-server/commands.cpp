/*
 * Turns the program's arguments into one command, runs it and gives back the exit status. Build
 * must come before Execute, since it creates the commands and registers callbacks that merely
 * store an action. Execute handles help and completion itself, catches mistyped commands, lets
 * CLI11 parse the rest and then runs the stored action. The commands share the configuration, the
 * flag registry and the option values that parsing filled in. Outside effects such as starting the
 * agent, managing the service and finding paths go through the injected dependencies. An error is
 * printed in one place and becomes status 1, or the configuration status when its cause is a
 * configuration error.
 */
#include "norvane-agent-server/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "agent/config/config_path.hpp"
#include "agent/config/load_config.hpp"
#include "norvane-agent-server/live_status.hpp"
#include "norvane-agent-server/status_socket.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/value.hpp"
#include "utils/log/writer.hpp"

namespace norvane::agent_server {

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;
namespace log = utils::log;

constexpr std::string_view kStartLong =
    "use:\n\n$ norvane-agent start --config {path-to/config.json}\n\n"
    "Either use the config file or the flags below to customize options";
constexpr std::string_view kInstallLong =
    "use:\n\n$ norvane-agent service install --config {path-to/config.toml}\n\n"
    "Please take a look at the usage below to customize the serving parameters";
constexpr std::string_view kServiceStartLong =
    "use:\n\n$ norvane-agent start\n\nPlease take a look at the usage below to customize the serving parameters";
constexpr std::string_view kRunLong =
    "use:\n\n$ norvane-agent run\n\nPlease take a look at the usage below to customize the serving parameters";

Error Joined(std::string text, Error cause) { return utils::Join({Error::New(std::move(text)), std::move(cause)}); }

// Help shows a command's long text on top and its short text in its parent's
// list of commands.
class CommandHelpFormatter final : public agent::FlagHelpFormatter {
 public:
  // The map is borrowed, not copied, so it has to outlive the formatter. It is searched each time
  // help is printed, so texts added after construction are found too.
  explicit CommandHelpFormatter(const std::map<const CLI::App*, std::string>* long_help) : long_help_(long_help) {}

  std::string make_description(const CLI::App* app) const override {
    auto it = long_help_->find(app);
    const std::string& text = it != long_help_->end() ? it->second : app->get_description();
    return text.empty() ? std::string() : text + "\n\n";
  }

  // CLI11 separates the visible flags from the hidden ones' (empty) group
  // with a blank line of its own; help ends the same either way.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    // Cuts the end down to at most two line breaks: a text ending in four loses two, and one
    // ending in a single break is left alone.
    std::string text = agent::FlagHelpFormatter::make_help(app, std::move(name), mode);
    while (text.ends_with("\n\n\n")) text.pop_back();
    return text;
  }

 private:
  const std::map<const CLI::App*, std::string>* long_help_;
};

// The value of a flag as the service's command line gives it back.
std::string FlagValueText(const agent::FlagStorage& st) {
  // For a list holding "a" and "b" the result is "a,b"; an empty list gives an empty text. Other
  // kinds use the storage's own text form.
  if (st.kind != agent::FlagKind::kStringList) return st.Text();
  // A list flag splits its value at commas, so the items go back joined by
  // commas alone.
  std::string out;
  for (std::size_t i = 0; i < st.list.size(); ++i) {
    if (i) out += ',';
    out += st.list[i];
  }
  return out;
}

// A failed or restarting service is called stopped here, which agrees with StatusExit; RunStatus
// adds a second line that tells these states apart.
const char* StatusLine(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::kRunning:
      return "norvane-agent service running\r\n";
    case ServiceStatus::kStopped:
    case ServiceStatus::kFailed:
    case ServiceStatus::kRestarting:
      return "norvane-agent service stopped\r\n";
    case ServiceStatus::kUnknown:
      break;
  }
  return "norvane-agent service status unknown\r\n";
}

// The exit status of `service status`, as init scripts answer: 0 running,
// 3 not running, 4 unknown.
int StatusExit(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::kRunning:
      return 0;
    case ServiceStatus::kStopped:
    case ServiceStatus::kFailed:
    case ServiceStatus::kRestarting:
      return 3;
    case ServiceStatus::kUnknown:
      break;
  }
  return 4;
}

// An absolute form of a path the unit stores relative to its working
// directory.
std::string InDir(const std::string& dir, const std::string& path) {
  // With dir "/home/u", "config.json" becomes "/home/u/config.json". An absolute path comes back
  // unchanged, and so does an empty one, which lets callers still see that nothing was stored.
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// Execute uses this to choose between kExitConfig and status 1, so an error that should count as a
// configuration error must carry a ConfigValidationError.
bool IsConfigError(const Error& e) { return e.As<agent::ConfigValidationError>() != nullptr; }

// A load error that means no file could be read gets the way out: flags
// alone never make a configuration.
Error WithFileRequired(const Error& e) {
  // The kind of error is recognised by the start of its message, so this text has to stay in step
  // with the wording used when loading fails. Other errors pass through unchanged.
  if (!e.Message().starts_with("failed to load config - ")) return e;
  return utils::Join({e, Error::New("a configuration file is required, even when every setting is given as a "
                                    "flag: create one (an empty file will do) and name it with --config")});
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither ends the text with a NUL nor reports that it cut it short. A result that
  // fills the whole buffer may be truncated, so it counts as a failure, and the string is built
  // from the returned length.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return Fail("cannot find executable path");
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> WorkingDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(fmt::format("cannot find the working directory: {}", std::strerror(errno)));
  return std::string(buf);
}

Result<std::shared_ptr<ServiceManager>> DefaultServiceManager() {
  auto dir = DefaultUserUnitDir();
  if (!dir) return Fail(dir.error());
  return std::make_shared<SystemdUserService>(*dir);
}

// Fills in the real implementation for four hooks that the caller left empty, so tests can replace
// them one at a time. The start and logger_setup hooks get no default here; their users test them
// before the call.
CommandLine::CommandLine(CommandDeps deps) : deps_(std::move(deps)), root_("", std::string(kProgramName)) {
  if (!deps_.service) deps_.service = DefaultServiceManager;
  if (!deps_.status_socket_path) deps_.status_socket_path = server::StatusSocketPath;
  if (!deps_.watch_pause) deps_.watch_pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  if (!deps_.out_is_terminal) deps_.out_is_terminal = [] { return ::isatty(STDOUT_FILENO) == 1; };
}

CLI::App* CommandLine::AddCommand(CLI::App& parent, std::string name, std::string short_help, std::string long_help) {
  CLI::App* cmd = parent.add_subcommand(std::move(name), std::move(short_help));
  // Without an entry in this map the formatter falls back to the short help, so commands with an
  // empty long text still get a description.
  if (!long_help.empty()) long_help_[cmd] = std::move(long_help);
  cmd->set_help_flag("-h,--help", "help for " + cmd->get_name());
  // Takes over the root's formatter as it is now, so the root must have been given its own before
  // the first command is added.
  cmd->formatter(root_.get_formatter());
  return cmd;
}

// Used for each command that accepts configuration settings. Registration stops at the first
// failure, and Build then returns that error before the callbacks of those commands are set.
Result<void> CommandLine::AddConfigFlags(CLI::App& cmd) {
  auto r = agent::CommandFlagFromStructTags(cfg_, cmd, registry_);
  // The development settings sit at the configuration's top level, so their
  // flags are registered from a record of their own.
  if (r) r = agent::CommandFlagFromStructTags(agent::DevelopmentConfig{}, cmd, registry_);
  if (!r) return Fail(Joined("failed to load config flags", r.error()));
  // This option is not entered in registry_ here, which is why ServiceArgs treats "config" as a
  // special case. default_str changes only what help shows, not config_path_, and TakeLast lets a
  // repeated flag win over the earlier one.
  cmd.add_option(agent::FlagNames("config"), config_path_, "path to config file")
      ->default_str(std::string(kDefaultConfigPath))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The formatter keeps flags in one spelling and shows the long help.
  cmd.formatter(root_.get_formatter());
  return {};
}

Result<void> CommandLine::Build() {
  // Must stay first: AddCommand copies this formatter to every command it creates. The formatter
  // points at long_help_, which is filled in as the commands are added.
  root_.formatter(std::make_shared<CommandHelpFormatter>(&long_help_));
  root_.set_version_flag("--version",
                         fmt::format("{} version {}.{}", kProgramName, agent::kMajorMinorVersion, agent::kPatchVersion),
                         "version for norvane-agent");
  root_.set_help_flag("-h,--help", "help for norvane-agent");
  // Every error the program prints starts the same way.
  root_.failure_message(
      [](const CLI::App* app, const CLI::Error& e) { return "Error: " + CLI::FailureMessage::simple(app, e); });

  start_ = AddCommand(root_, "start", "Start Norvane Agent Server", std::string(kStartLong));
  service_ = AddCommand(root_, "service", "Norvane Agent OS Service", "");
  install_ = AddCommand(*service_, "install", "Install Norvane Agent OS Service", std::string(kInstallLong));
  CLI::App* uninstall = AddCommand(*service_, "uninstall", "Uninstall Norvane Agent OS Service", "");
  CLI::App* svc_start =
      AddCommand(*service_, "start", "Start Norvane Agent OS Service", std::string(kServiceStartLong));
  CLI::App* stop = AddCommand(*service_, "stop", "Stop Norvane Agent OS Service", "");
  CLI::App* restart = AddCommand(*service_, "restart", "Restart Norvane Agent OS Service", "");
  CLI::App* status = AddCommand(*service_, "status", "Status of Norvane Agent OS Service", "");
  run_ = AddCommand(*service_, "run", "Entrypoint for OS to start service", std::string(kRunLong));
  // An empty group also keeps the command out of completion and spelling suggestions. It can still
  // be typed, because UnknownCommand compares words with hidden names as well.
  run_->group("");  // hidden
  status_ = AddCommand(root_, "status", "Live status of the running agent",
                       "Shows what the running agent does: its proxy connection, registration, reconnects, jobs "
                       "and last error.\nExit status 0 when an agent answers, 3 when none runs.");
  status_->add_flag("--json", status_json_, "print the status as one JSON line");
  status_->add_flag("--watch", status_watch_,
                    "show it again every second (redrawn in a terminal, one JSON line a second otherwise)");
  // Only the choice is stored while parsing. The work starts in Execute after the whole line was
  // accepted, so a later bad flag cannot leave a command half done.
  status_->callback([this] { action_ = [this] { return RunStatusCommand(); }; });
  doctor_ = AddCommand(root_, "doctor", "Check the configuration, the network and the service",
                       "Checks, in order: the configuration, the key, the root, the site lookup, every proxy over "
                       "QUIC and TCP, the clock, the version, the log file and the service.\nDials with a throwaway "
                       "identity and never registers, so a running agent is not disturbed.\nExit status 0 only when "
                       "no check failed.");
  doctor_->add_option(agent::FlagNames("config"), config_path_, "path to config file")
      ->default_str(std::string(kDefaultConfigPath))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  doctor_->add_flag("--json", doctor_json_, "print the checks as one JSON document");
  // The text "10" is for help alone; without the flag, doctor_timeout_ keeps its initial value.
  // Values outside 1 to 300 are refused by the parser.
  doctor_->add_option("--timeout", doctor_timeout_, "seconds one dial or HTTPS request may take")
      ->default_str("10")
      ->check(CLI::Range(1, 300));
  doctor_->callback([this] { action_ = [this] { return RunDoctor(); }; });
  help_ = AddCommand(root_, "help", "Help about any command",
                     "Help provides help for any command in the application.\nSimply type norvane-agent help "
                     "[path to command] for full details.");
  completion_ = AddCommand(root_, "completion", "Generate the autocompletion script for the specified shell",
                           "Generate the autocompletion script for norvane-agent for bash or zsh.\n\nbash:\n\n"
                           "  source <(norvane-agent completion bash)\n\nzsh:\n\n"
                           "  source <(norvane-agent completion zsh)");
  // Both take command words of their own; Execute hands them over before
  // the parser could read them as commands to run.
  help_->allow_extras();
  completion_->allow_extras();

  for (CLI::App* cmd : {start_, install_, run_})
    if (auto r = AddConfigFlags(*cmd); !r) return r;
  // A key given on the command line is readable by every local user (the
  // process list); install always refuses it, so its help leaves it out.
  if (CLI::Option* key = start_->get_option_no_throw("--private_key"))
    key->description(key->get_description() +
                     " (a flag is visible to other local users: keep the key in the configuration file)");
  // The option is hidden but still parsed, so that RunInstall can refuse it with an explanation
  // instead of a plain unknown-flag error.
  if (CLI::Option* key = install_->get_option_no_throw("--private_key")) key->group("");
  run_->add_option(agent::FlagNames("installer-dir"), installer_dir_, "installer directory")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  run_->add_option(agent::FlagNames("installed-data-path"), installed_data_path_, "installed data path")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Commands that take no further words accept stray ones and ignore them
  // (unknown flags stay errors, see Execute).
  for (CLI::App* cmd : {start_, install_, uninstall, svc_start, stop, restart, status, run_}) cmd->allow_extras();

  start_->callback([this] { action_ = [this] { return RunStart(); }; });
  install_->callback([this] { action_ = [this] { return RunInstall(); }; });
  uninstall->callback([this] { action_ = [this] { return RunServiceOp("uninstall"); }; });
  svc_start->callback([this] { action_ = [this] { return RunServiceOp("start"); }; });
  stop->callback([this] { action_ = [this] { return RunServiceOp("stop"); }; });
  restart->callback([this] { action_ = [this] { return RunServiceOp("restart"); }; });
  status->callback([this] { action_ = [this] { return RunStatus(); }; });
  run_->callback([this] { action_ = [this] { return RunRun(); }; });
  return {};
}

// An empty path gives the root. get_subcommand throws for a name it does not know, so words typed
// by the user must go through UnknownCommand first, as RunHelp does.
CLI::App* CommandLine::Command(const std::vector<std::string>& path) {
  CLI::App* app = &root_;
  for (const auto& name : path) app = app->get_subcommand(name);
  return app;
}

std::string CommandLine::Help(const std::vector<std::string>& path) {
  CLI::App* app = Command(path);
  std::string name = std::string(kProgramName);
  // For the path "service", "install" the usage line names the program followed by " service
  // install", which is what the user has to type.
  for (const auto& p : path) name += " " + p;
  return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
}

namespace {

// The edit distance of two words (insertions, deletions, substitutions).
std::size_t Distance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough. After round i, row[j] is the cost of turning
  // the first i letters of a into the first j of b. For "strat" and "start" the result is 2, since
  // a swap of neighbours counts as two substitutions. An empty a gives the length of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diag keeps the previous round's value for j - 1, which the row itself has already
    // overwritten by the time it is needed.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // The three candidates are dropping a letter of a, inserting a letter of b, and keeping or
      // replacing one. The last costs nothing when the letters are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::vector<const CLI::App*> VisibleCommands(const CLI::App& parent) {
  std::vector<const CLI::App*> out;
  // Commands in the empty group are the hidden ones, so they never reach the completion script.
  for (const CLI::App* sub : parent.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); }))
    out.push_back(sub);
  return out;
}

}  // namespace

// Returns an empty string when there is nothing to complain about: the word is a command of
// parent, is empty, or looks like a flag. Otherwise the result is the full message, ready to print
// after "Error: ".
std::string CommandLine::UnknownCommand(const CLI::App& parent, const std::string& word) const {
  if (word.empty() || word.front() == '-') return "";
  std::vector<std::string> names;
  // The filter accepts everything because a hidden command must count as known; only visible names
  // go on to the suggestions.
  for (const CLI::App* sub : parent.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == word) return "";
    if (!sub->get_group().empty()) names.push_back(sub->get_name());
  }
  std::string path(kProgramName);
  // The loop climbs from parent towards the root and inserts every name directly behind the
  // program name, so outer commands end up before inner ones. For the root itself the path is the
  // program name alone.
  for (const CLI::App* a = &parent; a && a != &root_; a = a->get_parent())
    path.insert(kProgramName.size(), " " + a->get_name());
  std::string text = fmt::format("unknown command \"{}\" for \"{}\"", word, path);
  std::vector<std::string> near;
  // "strat" suggests "start" at distance 2. "comp" is six letters short of "completion" but
  // matches as its beginning. A prefix needs at least two letters, so that a single one does not
  // bring up every command starting with it.
  for (const auto& n : names)
    if (Distance(word, n) <= 2 || (word.size() >= 2 && n.starts_with(word))) near.push_back(n);
  if (!near.empty()) {
    text += "\n\nDid you mean this?";
    for (const auto& n : near) text += "\n\t" + n;
  }
  text += fmt::format("\n\nRun '{} --help' for usage.", path);
  return text;
}

int CommandLine::Execute(const std::vector<std::string>& args) {
  // argv borrows the characters of args, which outlives the parse. The program name is used as a C
  // string, so the constant has to end with a NUL.
  std::vector<const char*> argv{kProgramName.data()};
  for (const auto& a : args) argv.push_back(a.c_str());
  // Clears the choice of an earlier call, so that a line naming no command cannot run the previous
  // action again.
  action_ = nullptr;
  std::ostream& out = *deps_.out;
  std::ostream& err = *deps_.err;
  if (!args.empty() && (args[0] == "help" || args[0] == "completion")) {
    std::vector<std::string> words;
    // Options are left out, so "help --x service" asks for the same help as "help service".
    for (std::size_t i = 1; i < args.size(); ++i)
      if (!args[i].empty() && args[i].front() != '-') words.push_back(args[i]);
    const bool wants_help = std::find_if(args.begin() + 1, args.end(), [](const std::string& a) {
                              return a == "-h" || a == "--help";
                            }) != args.end();
    // -h or --help anywhere after the first word wins: neither command runs, and the help of that
    // command itself is printed.
    Result<int> r = wants_help ? Result<int>(0) : args[0] == "help" ? RunHelp(words) : RunCompletion(words);
    if (wants_help) out << Help({args[0]});
    if (!r) {
      err << "Error: " << r.error().Message() << "\n";
      return 1;
    }
    return *r;
  }
  // A mistyped command is named with the nearest one before the parser
  // would take it for a stray word.
  {
    const CLI::App* level = &root_;
    for (const auto& a : args) {
      // The check ends at the first option, since a word after it may be the option's value and
      // not a command.
      if (a.empty() || a.front() == '-') break;
      std::string unknown = UnknownCommand(*level, a);
      if (!unknown.empty()) {
        if (level->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
        err << "Error: " << unknown << "\n";
        return 1;
      }
      level = level->get_subcommand(a);
      // A command without subcommands ends the walk; further words are not command names and are
      // left to the parser.
      if (level->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
    }
  }
  try {
    root_.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive here as exceptions. exit prints them and returns 0,
    // while CLI11's various error codes are all reduced to 1.
    return root_.exit(e, out, err) == 0 ? 0 : 1;
  }
  // Passing true also collects what the subcommands left over. Stray words are ignored, but "-x"
  // is refused, so a misspelt flag cannot go unnoticed. A lone "-" counts as a word.
  for (const std::string& extra : root_.remaining(true)) {
    if (extra.size() > 1 && extra.front() == '-') {
      err << "Error: unknown flag: " << extra << "\n";
      return 1;
    }
  }
  if (!action_) {
    // A command with subcommands but none named: its help.
    const CLI::App* shown = service_->parsed() ? service_ : &root_;
    out << Help(shown == service_ ? std::vector<std::string>{"service"} : std::vector<std::string>{});
    return 0;
  }
  auto result = action_();
  // An error becomes a message and a status here, while a successful action returns its own
  // status, which need not be 0: RunStatus, for instance, returns 3 for a stopped service.
  if (!result) {
    err << "Error: " << result.error().Message() << "\n";
    return IsConfigError(result.error()) ? kExitConfig : 1;
  }
  return *result;
}

// Builds the arguments the service will start the agent with, from the flags given to cmd. The
// maps keep one value per name and sort the names, so the same flags yield the same command line
// whatever order they were typed in.
Result<std::vector<std::string>> CommandLine::ServiceArgs(const CLI::App& cmd) const {
  std::map<std::string, std::string> pairs;
  std::map<std::string, std::string> bools;
  // The file that was actually loaded is the starting value; a --config given on the command line
  // replaces it below with the path as typed.
  pairs["--config"] = cfg_.config_loaded_path;
  for (const CLI::Option* opt : cmd.get_options()) {
    // Defaults are not stored, so a setting the administrator did not give as a flag continues to
    // come from the configuration file.
    if (opt->count() == 0 || opt->get_lnames().empty()) continue;
    const std::string& name = opt->get_lnames().front();
    if (name == "config") {
      pairs["--config"] = config_path_;
      continue;
    }
    const agent::FlagInfo* info = registry_.Find(name);
    // Options that are not configuration settings, such as --help, have no registry entry and are
    // skipped.
    if (!info) continue;
    if (name == "private_key")
      return Fail(
          "the private key cannot be given as a flag to a service: the service definition is readable by every "
          "local user. Put private_key in the configuration file instead (it is written readable by its owner "
          "only)");
    if (info->kind == agent::FlagKind::kBool)
      bools["--" + name] = info->storage->Text();
    else
      pairs["--" + name] = FlagValueText(*info->storage);
  }
  // Comes after the loop on purpose: the log file in effect replaces a --log_file collected there
  // and is stored even when it was not given as a flag. RunStatus and the uninstall message read
  // it back from the unit.
  pairs["--log_file"] = cfg_.log_file;

  std::vector<std::string> args{"start"};
  for (const auto& [name, value] : pairs) {
    args.push_back(name);
    args.push_back(value);
  }
  // A boolean is written as one word with "=", since a value standing alone behind a flag would be
  // read as a stray word. The result looks like: start --config c.toml --log_file a.log
  // --name=true.
  for (const auto& [name, value] : bools) args.push_back(name + "=" + value);
  return args;
}

Result<int> CommandLine::RunStart() {
  // A file that cannot be loaded is the administrator's to mend: exit status
  // 78 (the service is not restarted for it), nothing reported.
  if (auto r = agent::LoadConfig(*start_, registry_, config_path_, cfg_); !r)
    return Fail(agent::ConfigValidationError::Wrap(WithFileRequired(r.error())));
  // Tested after loading, so a configuration problem is reported first even when no start hook is
  // set.
  if (!deps_.start) return Fail("the agent cannot be started by this build");
  return deps_.start(cfg_);
}

Result<int> CommandLine::RunInstall() {
  // Everything is checked before anything is written: a refused install
  // leaves the configuration, the log and the service as they were.
  if (agent::FlagChanged(*install_, "private_key")) {
    auto refused = ServiceArgs(*install_);
    if (!refused) return Fail(refused.error());
  }
  auto svc = deps_.service();
  if (!svc) return Fail(svc.error());
  auto installed = (*svc)->Installed();
  if (!installed) return Fail(installed.error());
  if (*installed) {
    const std::string where = (*svc)->DefinitionPath();
    return Fail(fmt::format("the {} service is already installed{}; uninstall it first", kServiceName,
                            where.empty() ? "" : " (" + where + ")"));
  }
  if (auto r = agent::LoadConfig(*install_, registry_, config_path_, cfg_); !r)
    return Fail(agent::ConfigValidationError::Wrap(WithFileRequired(r.error())));
  // Validate without its write-back; the file is rewritten (when asked)
  // only once every check passed.
  bool rewrite = cfg_.update_config_file;
  const bool convert = cfg_.convert_config_json_to_toml;
  cfg_.update_config_file = false;
  cfg_.convert_config_json_to_toml = false;
  if (auto v = cfg_.Validate(); !v) return Fail(v.error());
  if (auto c = cfg_.CheckStartable(); !c) return Fail(c.error());
  if (deps_.logger_setup) {
    // Trying the log set-up now reveals an unwritable log file at install time, not at the
    // service's first start. The failure counts as a configuration error and so gets that exit
    // status.
    if (auto r = deps_.logger_setup(cfg_); !r) {
      return Fail(agent::ConfigValidationError::Wrap(
          Joined(fmt::format("log_file: the log file '{}' cannot be written", cfg_.log_file), r.error())));
    }
  }
  auto exe = deps_.executable_path();
  if (!exe) return Fail("cannot find executable path");
  auto cwd = deps_.working_directory();
  if (!cwd) return Fail(cwd.error());
  // The conversion request has to be back in place before WriteConfigFile runs; during Validate it
  // had to stay off.
  cfg_.convert_config_json_to_toml = convert;
  if (convert && agent::paths::Ext(cfg_.config_loaded_path) == ".json") {
    // The 5 is the length of ".json": "/etc/a.json" becomes "/etc/a.toml". The new file does not
    // come about by itself, so a conversion always asks for a rewrite.
    cfg_.config_loaded_path = cfg_.config_loaded_path.substr(0, cfg_.config_loaded_path.size() - 5) + ".toml";
    rewrite = true;
  }
  auto args = ServiceArgs(*install_);
  if (!args) return Fail(args.error());

  UnitSpec unit;
  // The first element is the program and the second is "start"; the flags follow as separate
  // words.
  unit.exec.push_back(*exe);
  unit.exec.insert(unit.exec.end(), args->begin(), args->end());
  unit.working_directory = *cwd;
  unit.graceful_shutdown_seconds = cfg_.graceful_shutdown_timeout;
  // The text is thrown away. Rendering here shows whether the unit can be expressed at all while
  // nothing has been written yet.
  if (auto text = RenderUnit(unit); !text) return Fail(text.error());

  std::ostream& out = *deps_.out;
  // The configuration is written before the service is installed, so a failed write leaves no
  // service behind that depends on the file.
  if (rewrite) {
    if (std::string warning = cfg_.UnwrittenDevelopmentWarning(); !warning.empty()) *deps_.err << warning << "\n";
    if (auto w = cfg_.WriteConfigFile(); !w) return Fail(w.error());
  }
  if (auto r = (*svc)->Install(unit); !r) return Fail(r.error());
  out << "norvane-agent service installed\r\n";
  const std::string where = (*svc)->DefinitionPath();
  if (!where.empty()) out << "Service definition: " << where << "\r\n";
  std::string stored;
  // Starts at 1 to leave out the program's path and show just the arguments.
  for (std::size_t i = 1; i < unit.exec.size(); ++i) stored += " " + unit.exec[i];
  out << "Stored command line:" << stored << "\r\n";
  out << "  (these flags override the same settings in " << InDir(*cwd, StoredArg(unit.exec, "--config")) << ")\r\n";
  out << "Log file: " << cfg_.log_file << "\r\n";
  out << "Start it with: norvane-agent service start\r\n";
  // With USER unset or empty, the printed command contains the literal $USER, which the
  // administrator's shell then fills in.
  const char* user = std::getenv("USER");
  out << "To keep the service running while you are logged out, run: loginctl enable-linger "
      << (user && *user ? user : "$USER") << "\r\n";
  return 0;
}

// Success is reported only after the manager's call returned without error. Any op other than
// start, stop or restart lands in the uninstall branch, so a new operation needs its own branch
// before the last else.
Result<int> CommandLine::RunServiceOp(std::string_view op) {
  auto svc = deps_.service();
  if (!svc) return Fail(svc.error());
  Result<void> r;
  const char* line = "";
  if (op == "start") {
    r = (*svc)->Start();
    line = "norvane-agent service started\r\n";
  } else if (op == "stop") {
    r = (*svc)->Stop();
    line = "norvane-agent service stopped\r\n";
  } else if (op == "restart") {
    r = (*svc)->Restart();
    line = "norvane-agent service restarted\r\n";
  } else {
    // What the definition names is kept; the administrator is told where.
    auto unit = (*svc)->InstalledUnit();
    r = (*svc)->Uninstall();
    line = "norvane-agent service uninstalled\r\n";
    if (r && unit) {
      *deps_.out << line;
      // The unit may hold a path relative to its working directory; the message shows the absolute
      // form, or "(unknown)" when none was stored.
      const std::string config = InDir(unit->working_directory, StoredArg(unit->exec, "--config"));
      const std::string log_file = StoredArg(unit->exec, "--log_file");
      *deps_.out << "The agent was stopped. Kept: configuration " << (config.empty() ? "(unknown)" : config)
                 << ", log " << (log_file.empty() ? "(unknown)" : log_file) << "; remove them by hand if no longer "
                 << "needed\r\n";
      return 0;
    }
  }
  if (!r) return Fail(r.error());
  *deps_.out << line;
  return 0;
}

Result<int> CommandLine::RunStatus() {
  auto svc = deps_.service();
  if (!svc) return Fail(svc.error());
  auto status = (*svc)->Status();
  if (!status) return Fail(status.error());
  *deps_.out << StatusLine(*status);
  if (*status == ServiceStatus::kFailed || *status == ServiceStatus::kRestarting) {
    std::string log_file;
    // The unit is consulted only to name the log file. If it cannot be read, the hint falls back
    // to a general wording and the exit status stays the same.
    if (auto unit = (*svc)->InstalledUnit()) log_file = StoredArg(unit->exec, "--log_file");
    *deps_.out << (*status == ServiceStatus::kFailed ? "The agent's last run failed"
                                                     : "The agent failed and is restarted every 5 s")
               << "; see why in " << (log_file.empty() ? std::string("its log file") : log_file)
               << " and with: journalctl --user -u " << kServiceName << "\r\n";
  }
  return StatusExit(*status);
}

// Loads the configuration, or sets it up when loading fails, then validates and starts the agent.
// Set-up errors end the run here, while a set-up that succeeds goes on to Validate with the same
// cfg_.
Result<int> CommandLine::RunRun() {
  logger_ = log::Logger();  // discards everything until set-up needs a record
  auto loaded = agent::LoadConfig(*run_, registry_, config_path_, cfg_);
  if (!loaded) {
    auto r = RunSetup(loaded.error());
    if (!r) return r;
  }
  if (auto v = cfg_.Validate(); !v) {
    logger_.Error("Config Validation Error", log::Err("error", v.error()));
    return Fail(v.error());
  }
  logger_.Info("Agent Run", log::String("status", "running"));
  if (!deps_.start) return Fail("the agent cannot be started by this build");
  int code = deps_.start(cfg_);
  // A non-zero status is logged but returned as a status, not as an error, so Execute passes the
  // agent's own code on unchanged.
  if (code != 0) {
    Error e = Error::New(fmt::format("the agent ended with exit status {}", code));
    logger_.Error("Agent Run", log::String("status", "error"), log::Err("error", e));
  }
  return code;
}

// A result of 0 means that set-up is complete and RunRun may go on; it is not the exit status of
// the program.
Result<int> CommandLine::RunSetup(const Error& load_error) {
  // Set-up steps log into memory; the text is shown and kept in the
  // installer log only when a step fails.
  auto buffer = std::make_shared<log::SafeBuffer>();
  logger_ = log::Logger(std::make_shared<log::JSONHandler>(buffer, log::LevelDebug));
  std::ostream& out = *deps_.out;
  // Shared ending for failed steps: shows the collected records, appends them to the installer log
  // if its path is known, and returns the original error. Trouble with the log file never replaces
  // that error.
  auto failed = [&](const Error& e) -> Result<int> {
    const std::string text = buffer->String();
    out << text;
    if (!installer_log_path_.empty()) {
      int fd = ::open(installer_log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        std::size_t done = 0;
        // write may take only part of the text, so done marks how far it got. An interrupted call
        // is repeated; any other failure ends the loop with the log incomplete.
        while (done < text.size()) {
          ssize_t n = ::write(fd, text.data() + done, text.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
      } else {
        *deps_.err << fmt::format("cannot open the installer log {}: {}\n", installer_log_path_, std::strerror(errno));
      }
    }
    return Fail(e);
  };

  // Set-up needs both directories. If either flag is missing, this is an ordinary run, and the
  // original load error is returned as a configuration error.
  const bool from_installer = agent::FlagChanged(*run_, "installer_dir") && agent::FlagChanged(*run_, "installed_data_path");
  if (!from_installer) return Fail(agent::ConfigValidationError::Wrap(WithFileRequired(load_error)));
  out << "Running as an MSI\n";

  SetupEnv env{*run_, registry_, cfg_, logger_, out, deps_.now, utils::Context::Background()};
  auto found = InstalledDirSetup(env, installed_data_path_);
  if (!found) {
    logger_.Error("Installed Config Setup Error", log::Err("error", found.error()));
    return failed(found.error());
  }
  // False without an error means that no usable set-up was found in the data path, so the
  // installer's directory is tried next.
  if (!*found) {
    auto r = InstallerConfigSetup(env, installer_dir_, installed_data_path_, deps_.site_lookup, installer_log_path_);
    if (!r) {
      logger_.Error("Installer Config Setup Error", log::Err("error", r.error()));
      return failed(r.error());
    }
  }
  return 0;
}

Result<int> CommandLine::RunHelp(const std::vector<std::string>& words) {
  std::vector<std::string> path;
  const CLI::App* level = &root_;
  for (const std::string& word : words) {
    // Each word is checked at its own level before get_subcommand, which would throw. Unlike a
    // run, extra words are refused: "help start foo" reports foo as unknown.
    if (std::string unknown = UnknownCommand(*level, word); !unknown.empty()) return Fail(unknown);
    path.push_back(word);
    level = level->get_subcommand(word);
  }
  *deps_.out << Help(path);
  return 0;
}

Result<std::string> CommandLine::CompletionScript(std::string_view shell) {
  if (shell != "bash" && shell != "zsh")
    return Fail(fmt::format("completion: unknown shell \"{}\": choose bash or zsh", shell));
  // One case per command path: the words that may follow it.
  std::string cases;
  // Writes the case for one command and then calls itself for the visible subcommands. A
  // std::function is used because a plain lambda cannot refer to itself by name.
  std::function<void(const CLI::App&, const std::string&)> walk = [&](const CLI::App& app, const std::string& path) {
    std::string words;
    for (const CLI::App* sub : VisibleCommands(app)) words += (words.empty() ? "" : " ") + sub->get_name();
    // Hidden options are filtered out by their empty group, those with no long name are skipped,
    // and of several spellings just the first is offered.
    for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
      if (opt->get_lnames().empty()) continue;
      words += (words.empty() ? "" : " ") + std::string("--") + opt->get_lnames().front();
    }
    cases += fmt::format("    \"{}\") words=\"{}\" ;;\n", path, words);
    // Paths start with a space, as in " service install", and the root's is empty. The shell
    // function builds its path as "$path $word", so both sides must keep the same form or no case
    // matches.
    for (const CLI::App* sub : VisibleCommands(app)) walk(*sub, path + " " + sub->get_name());
  };
  walk(root_, "");
  std::string script;
  // bashcompinit gives zsh the bash-style complete command, so both shells can share the script
  // below.
  if (shell == "zsh") script += "#compdef norvane-agent\nautoload -U +X bashcompinit && bashcompinit\n";
  script += "# " + std::string(shell) + " completion for norvane-agent\n";
  // The shell function replays the words typed so far and extends path only by words known at that
  // level. Flags and unrelated values therefore do not disturb it.
  script += R"SH(_norvane_agent() {
  local cur path word i words known
  cur="${COMP_WORDS[COMP_CWORD]}"
  path=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    case "$word" in -*) continue ;; esac
    known="$(_norvane_agent_words "$path")"
    case " $known " in *" $word "*) path="$path $word" ;; esac
  done
  words="$(_norvane_agent_words "$path")"
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
_norvane_agent_words() {
  local words=""
  case "$1" in
)SH";
  // The generated cases go inside the case statement opened just above, so each must be a complete
  // branch ending in ";;".
  script += cases;
  script += R"SH(  esac
  printf '%s' "$words"
}
complete -o default -F _norvane_agent norvane-agent
)SH";
  return script;
}

Result<int> CommandLine::RunCompletion(const std::vector<std::string>& words) {
  if (words.empty()) return Fail("completion: name the shell: norvane-agent completion bash|zsh");
  // Only the first word names the shell; further words are ignored.
  auto script = CompletionScript(words.front());
  if (!script) return Fail(script.error());
  *deps_.out << *script;
  return 0;
}

Result<int> CommandLine::RunStatusCommand() {
  auto path = deps_.status_socket_path();
  std::ostream& out = *deps_.out;
  if (!path) {
    *deps_.err << "norvane-agent is not running here: " << path.error().Message() << "\n";
    // Without a socket path no agent can be reached, so this gives the same status 3 as an agent
    // that does not answer.
    return 3;
  }
  const bool terminal = status_watch_ && !status_json_ && deps_.out_is_terminal();
  // A watch whose output goes to a pipe or file switches to JSON, so a reader gets one record per
  // line. Without --watch, plain text is printed wherever the output goes, unless --json is given.
  const bool json = status_json_ || (status_watch_ && !terminal);
  // first affects the wording alone: an agent missing at the first read is not running, one
  // missing later has stopped. Both give status 3.
  for (bool first = true;; first = false) {
    auto text = server::ReadStatus(*path);
    if (!text) {
      if (text.error().kind == server::StatusReadFailure::kNotRunning) {
        *deps_.err << (first ? "norvane-agent is not running (nothing answers on " + *path + ")"
                             : "norvane-agent stopped (nothing answers on " + *path + " any more)")
                   << "\n";
        return 3;
      }
      // Other read failures become errors, and so exit status 1, to keep them apart from an agent
      // that is simply not there.
      return Fail(text.error().message);
    }
    if (json) {
      out << *text << "\n";
    } else {
      boost::system::error_code ec;
      // Parsing is needed for the text form alone; the JSON form above passes the answer on as it
      // was received.
      boost::json::value v = boost::json::parse(*text, ec);
      if (ec || !v.is_object()) return Fail("the agent answered with something that is not a status");
      // Moves the cursor to the top left and clears the screen, so each round replaces the last
      // one. It is sent after the parse, so a bad answer leaves the previous status visible.
      if (terminal) out << "\x1b[H\x1b[2J";
      out << server::FormatStatus(v.get_object());
    }
    // Without the flush, a watcher behind a pipe would see nothing until the stream's buffer
    // filled up.
    out.flush();
    if (!status_watch_) return 0;
    deps_.watch_pause();
  }
}

Result<int> CommandLine::RunDoctor() {
  std::vector<DoctorCheck> checks;
  if (auto r = agent::LoadConfig(*doctor_, registry_, config_path_, cfg_); !r) {
    // A configuration that cannot be loaded becomes a failed check, not an error, so --json still
    // yields a proper document. The other checks need the configuration and are not run.
    checks.push_back(DoctorCheck{"configuration", "fail", 0, WithFileRequired(r.error()).Message(),
                                 "name the configuration file with --config"});
  } else {
    DoctorOptions o;
    o.doh_url = deps_.doh_url.empty() ? std::string(agent::kDoHResolverURL) : deps_.doh_url;
    o.version_check_url =
        deps_.version_check_url.empty() ? std::string(agent::kVersionCheckURL) : deps_.version_check_url;
    o.service = deps_.service;
    // One flag sets both limits, each counted per dial or request, so the whole run can take
    // longer than this.
    o.dial_timeout = std::chrono::seconds(doctor_timeout_);
    o.http_timeout = std::chrono::seconds(doctor_timeout_);
    // The namespace is spelt out because the plain name would find this member function and not
    // the free one that carries out the checks.
    checks = agent_server::RunDoctor(cfg_, o);
  }
  *deps_.out << (doctor_json_ ? DoctorJSON(checks) : FormatDoctor(checks));
  return DoctorPassed(checks) ? 0 : 1;
}

}  // namespace norvane::agent_server
