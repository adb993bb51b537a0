// quillon_simple-acme: the DNS-01 hook. The three commands, their hooks and
// the create and delete flows; everything else lives in the library.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "build_info.h"
#include "challenge_names.h"
#include "cli/cli.h"
#include "cli/option_store.h"
#include "command_setup.h"
#include "debug.h"
#include "doctor/doctor.h"
#include "endpoint_selection.h"
#include "os/process.h"
#include "propagation_wait.h"
#include "vestral_actions.h"
#include "vestral_client.h"

#ifdef _WIN32
#include "os/args_win32.h"
#endif

namespace quillon {
namespace {

constexpr const char* kRootName = "quillon_simple-acme";
// A challenge text as simple-acme hands it over, for the examples.
constexpr const char* kSampleChallenge = "Zm9vYmFyLXNhbXBsZS1jaGFsbGVuZ2UtdGV4dC0xMjM0NTY3";

// Set by the pre-run hook of the command that runs; lives to the end of
// the process.
DebugPrintfFunc current_printer;
// Set by the run hook of create and delete.
std::shared_ptr<VESTRALClient> current_client;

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

void MakePrinter(const std::shared_ptr<OutputStream>& stream) {
  current_printer = MakeDebugFunc(!Options().OptionSwitch("quiet"), stream);
  DebugPrintVersion(current_printer, kReleaseVersion);
}

void RootRun(Command& /*command*/, const std::vector<std::string>& args) {
  if (!args.empty()) {
    current_printer("👎 operation »%s« is not implemented in this plugin", args[0]);
    return;
  }
  current_printer("💀 Missing command. See --help for details.");
  ExitProcessNow(23);
}

// The challenge name of DOMAIN after following its alias.
std::string ChallengeName(const std::string& domain) {
  return ResolveChallengeFQDN(BuildAcmeChallengeFQDN(domain), current_printer);
}

void CreateRun(Command& /*command*/, const std::vector<std::string>& args) {
  const std::string& content = args[2];
  current_client = BuildLocalVestralClient(current_printer);
  const std::string name = ChallengeName(args[0]);
  if (auto st = DeployChallenge(*current_client, name, content); !st) {
    QUILLON_FATALF("💀 [%s] Error deploying challenge. API error: »%s«", name, st.error());
  }
  if (!Options().OptionSwitch("no-dns-wait")) {
    CheckChallengeOnAllNS(content, name, Options().OptionDuration("dns-wait-timeout"),
                          Options().OptionDuration("dns-wait-between"),
                          Options().OptionDuration("dns-wait-after"), current_printer);
  }
}

void DeleteRun(Command& /*command*/, const std::vector<std::string>& args) {
  const std::string& content = args[2];
  current_client = BuildLocalVestralClient(current_printer);
  const std::string name = ChallengeName(args[0]);
  if (auto st = CleanChallenge(*current_client, name, content); !st) {
    QUILLON_FATALF("💀 [%s] Error removing challenge. API error: »%s«", name, st.error());
  }
  current_printer("👍 [%s] Removed challenge %s", name, content);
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

int Main(const std::vector<std::string>& args) {
  Command root(kRootName);
  root.SetShortDescription("ACME DNS-01 hook for simple-acme (and win-acme) and KELMOR VESTRAL");
  root.SetVersion(FormatMessage("%s build on %s (commit %s)\n", {kReleaseVersion, kBuildTime, kCommitId}));
  root.SetArgs(ArbitraryArgs());
  root.SetPersistentPreRun(CheckTimeoutValues);
  root.SetPreRun([](Command& command, const std::vector<std::string>&) { MakePrinter(command.Out()); });
  root.SetRun(RootRun);

  Command create("create [flags] domain-name recordname-ignored challenge-contents");
  create.SetShortDescription("Deploy ACME challenge");
  create.SetLongDescription(
      LongDescription("create creates the requested ACME DNS-01 TXT record for the given domain."));
  create.SetExample(Example("create"));
  create.SetArgs(ExactArgs(3));
  create.SetPersistentPreRun(CheckTimeoutValues);
  create.SetPreRun([](Command& command, const std::vector<std::string>&) { MakePrinter(command.Err()); });
  create.SetRun(CreateRun);

  Command del("delete [flags] domain-name recordname-ignored challenge-contents");
  del.SetShortDescription("Cleanup ACME challenge");
  del.SetLongDescription(
      LongDescription("delete removes the TXT record that was created by deploy_challenge."));
  del.SetExample(Example("delete"));
  del.SetArgs(ExactArgs(3));
  del.SetPersistentPreRun(CheckTimeoutValues);
  del.SetPreRun([](Command& command, const std::vector<std::string>&) { MakePrinter(command.Err()); });
  del.SetRun(DeleteRun);

  CommonCommandSetup({&root, &create, &del});
  CommonGlobalFlags(root);
  CommonDNSWaitFlags(root);
  FinalizeOptionSetup(root);

  root.AddCommand(create);
  root.AddCommand(del);
  const std::unique_ptr<Command> doctor = NewDoctorCommand(kRootName, kReleaseVersion);
  root.AddCommand(*doctor);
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
  const std::vector<std::string> args = quillon::ArgumentsFromWide(argc, argv);
  return quillon::Main(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()));
}
#else
int main(int argc, char** argv) {
  if (!quillon::PrepareStandardStreams(quillon::kRootName)) return 1;
  return quillon::Main(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
