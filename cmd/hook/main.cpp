// quillon_simple-acme: the DNS-01 hook. Its commands as records, their hooks
// and the create and delete flows; everything else lives in the libraries.
// This is the one place that names the provider in use.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "build_info.h"
#include "challenge_names.h"
#include "challenge_provider.h"
#include "cli/cli.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "debug.h"
#include "doctor/doctor.h"
#include "nameserver_options.h"
#include "os/process.h"
#include "vestral/vestral_provider.h"
#include "wait/propagation_wait.h"

#ifdef _WIN32
#include "os/args_win32.h"
#endif

namespace quillon {
namespace {

constexpr const char* kRootName = "quillon_simple-acme";
// A challenge text as simple-acme hands it over, for the examples.
constexpr const char* kSampleChallenge = "Zm9vYmFyLXNhbXBsZS1jaGFsbGVuZ2UtdGV4dC0xMjM0NTY3";

// What the hooks of one run share. Main owns it; the pre-run hook of the
// command that runs sets the printer, the run hook of create and delete
// builds the provider through the factory.
struct RunContext {
  ChallengeProviderFactory provider_factory;
  DebugPrintfFunc printer;
  std::unique_ptr<ChallengeProvider> provider;
};

std::string LongDescription(const std::string& what_it_does) {
  return "\n" + what_it_does +
         "\n"
         "This is usually called directly by simple-acme.\n"
         "\n"
         "Options that may be set using environment variables lists the matching variable names in square "
         "brackets.\n"
         "\n"
         "Duration options need unit suffixes (\u201cns\u201d, \u201cus/\u00b5s\u201d, \u201cms\u201d, "
         "\u201cs\u201d, \u201cm\u201d, \u201ch\u201d) and can be compound expressions \"like 1h5s44ms\".\n"
         "\n"
         "Visit " QUILLON_RELEASE_URL " to get the latest release.\n";
}

std::string Example(const std::string& subcommand) {
  return std::string(kRootName) + " " + subcommand + " --quiet example.com xxx " + kSampleChallenge;
}

void RootRun(RunContext& run, const std::vector<std::string>& args) {
  if (!args.empty()) {
    run.printer("👎 operation »%s« is not implemented in this plugin", args[0]);
    return;
  }
  run.printer("💀 Missing command. See --help for details.");
  ExitProcessNow(23);
}

// The first steps of create and delete: the provider, then the challenge
// name of DOMAIN after following its alias.
std::string SetUpChallenge(RunContext& run, const std::string& domain) {
  run.provider = run.provider_factory.build(run.printer);
  return ResolveChallengeFQDN(BuildAcmeChallengeFQDN(domain), run.printer);
}

void CreateRun(RunContext& run, const std::vector<std::string>& args) {
  const std::string& content = args[2];
  // The nameservers and resolvers named by the administrator, checked
  // before anything is sent.
  if (auto applied = ApplyDnsServerOptions(); !applied) QUILLON_FATALF("💀 %s", applied.error());
  const std::string name = SetUpChallenge(run, args[0]);
  if (auto st = run.provider->WriteChallenge(name, content); !st) {
    QUILLON_FATALF("💀 [%s] Error deploying challenge. API error: »%s«", name, st.error());
  }
  if (!Options().OptionSwitch("no-dns-wait")) {
    CheckChallengeOnAllNS(content, name, Options().OptionDuration("dns-wait-timeout"),
                          Options().OptionDuration("dns-wait-between"),
                          Options().OptionDuration("dns-wait-after"), run.printer);
  }
}

void DeleteRun(RunContext& run, const std::vector<std::string>& args) {
  const std::string& content = args[2];
  // The alias is looked up through the resolvers create used, so that the
  // record is removed where create wrote it.
  if (auto applied = ApplyDnsResolverOption(); !applied) QUILLON_FATALF("💀 %s", applied.error());
  const std::string name = SetUpChallenge(run, args[0]);
  if (auto st = run.provider->RemoveChallenge(name, content); !st) {
    QUILLON_FATALF("💀 [%s] Error removing challenge. API error: »%s«", name, st.error());
  }
  run.printer("👍 [%s] Removed challenge %s", name, content);
}

#ifdef _WIN32
// Started by a double click, the console window would close before anyone
// could read a word.
void RefuseStartFromExplorer() {
  if (ParentProcessName() != std::optional<std::string>("explorer.exe")) return;
  StandardError()->Write("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ExitProcessNow(1);
}
#endif

// Where a command's progress lines go. With split-output, the failures
// and warnings go to standard error and every other line to standard
// output, whichever stream the command writes to otherwise.
enum class LineStream { kOut, kErr };

DebugPrintfFunc MakeCommandPrinter(Command& command, LineStream lines) {
  const bool enabled = !Options().OptionSwitch("quiet");
  if (Options().OptionSwitch("split-output"))
    return MakeSplitDebugFunc(enabled, command.Out(), command.Err());
  return MakeDebugFunc(enabled, lines == LineStream::kOut ? command.Out() : command.Err());
}

// A command of the hook, as data. Each gets the same hooks, in this order:
// CheckTimeoutValues, the printer on its stream with the version line, its
// run on the run's context.
struct CommandRecord {
  std::string usage;  // the first word is the command's name
  std::string short_description;
  std::string long_description;
  std::string example;
  Command::ArgRule args;
  LineStream lines;
  void (*run)(RunContext& run, const std::vector<std::string>& args);
};

std::vector<CommandRecord> CommandRecords() {
  return {
      {.usage = kRootName,
       .short_description = "ACME DNS-01 hook for simple-acme (and win-acme) and KELMOR VESTRAL",
       .long_description = "",
       .example = "",
       .args = ArbitraryArgs(),
       .lines = LineStream::kOut,
       .run = RootRun},
      {.usage = "create [flags] domain-name recordname-ignored challenge-contents",
       .short_description = "Deploy ACME challenge",
       .long_description =
           LongDescription("create creates the requested ACME DNS-01 TXT record for the given domain."),
       .example = Example("create"),
       .args = ExactArgs(3),
       .lines = LineStream::kErr,
       .run = CreateRun},
      {.usage = "delete [flags] domain-name recordname-ignored challenge-contents",
       .short_description = "Cleanup ACME challenge",
       .long_description =
           LongDescription("delete removes the TXT record that was created by deploy_challenge."),
       .example = Example("delete"),
       .args = ExactArgs(3),
       .lines = LineStream::kErr,
       .run = DeleteRun},
  };
}

std::unique_ptr<Command> MakeCommand(const CommandRecord& record, RunContext& run) {
  auto command = std::make_unique<Command>(record.usage);
  command->SetShortDescription(record.short_description);
  command->SetLongDescription(record.long_description);
  command->SetExample(record.example);
  command->SetArgs(record.args);
  command->SetPersistentPreRun(CheckTimeoutValues);
  command->SetPreRun([&run, lines = record.lines](Command& c, const std::vector<std::string>&) {
    run.printer = MakeCommandPrinter(c, lines);
    DebugPrintVersion(run.printer, kReleaseVersion);
  });
  command->SetRun([&run, hook = record.run](Command& /*command*/, const std::vector<std::string>& args) {
    hook(run, args);
  });
  return command;
}

int Main(const std::vector<std::string>& args) {
  // Outlives the commands, whose hooks hold it.
  RunContext run{.provider_factory = VestralProviderFactory(), .printer = {}, .provider = {}};
  // The root first, then its subcommands in the order of its help.
  std::vector<std::unique_ptr<Command>> commands;
  std::vector<Command*> pointers;
  for (const CommandRecord& record : CommandRecords()) {
    commands.push_back(MakeCommand(record, run));
    pointers.push_back(commands.back().get());
  }
  Command& root = *commands.front();
  root.SetVersion(FormatMessage("%s build on %s (commit %s)\n", {kReleaseVersion, kBuildTime, kCommitId}));

  CommonCommandSetup(pointers);
  CommonGlobalFlags(root);
  CommonDNSWaitFlags(root);
  FinalizeOptionSetup(root);

  // doctor has options and a printer of its own.
  commands.push_back(NewDoctorCommand(kRootName, kReleaseVersion, run.provider_factory));
  for (size_t i = 1; i < commands.size(); ++i) root.AddCommand(*commands[i]);
#ifdef _WIN32
  RefuseStartFromExplorer();
#endif
  return root.Execute(args);
}

}  // namespace
}  // namespace quillon

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  if (!quillon::PrepareStandardStreams(quillon::kRootName)) return 1;
  quillon::KeepSecretsOutOfCoreDumps();
  const std::vector<std::string> args = quillon::ArgumentsFromWide(argc, argv);
  return quillon::Main(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()));
}
#else
int main(int argc, char** argv) {
  if (!quillon::PrepareStandardStreams(quillon::kRootName)) return 1;
  quillon::KeepSecretsOutOfCoreDumps();
  return quillon::Main(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
